# The built-in hallucination catalogue is compiled into the library as bytes
# (a header generated at build time), so the program never reads it from the
# source tree.
set(fenro_catalog_json ${CMAKE_CURRENT_LIST_DIR}/hallucinations.json)
set(fenro_catalog_header ${CMAKE_CURRENT_BINARY_DIR}/generated/fenro-core/postprocessing/hallucinations_json.h)
add_custom_command(
  OUTPUT ${fenro_catalog_header}
  COMMAND ${CMAKE_COMMAND} -DIN=${fenro_catalog_json} -DOUT=${fenro_catalog_header} -DNAME=kBuiltinCatalog
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake
  DEPENDS ${fenro_catalog_json} ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake
  COMMENT "Embedding the hallucination catalogue"
  VERBATIM)
target_sources(fenro_core PRIVATE ${fenro_catalog_header})
target_include_directories(fenro_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
