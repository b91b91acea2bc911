# Included from whisper.cpp's src/CMakeLists.txt (see 20-extension-hook.patch):
# compiles Fenro's extension functions into libwhisper itself.
get_filename_component(FENRO_REPO_ROOT "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
target_sources(whisper PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fenro_ext.cpp)
target_include_directories(whisper PRIVATE ${FENRO_REPO_ROOT})
