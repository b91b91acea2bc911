# Copies the built speech engine into a staged tree: the engine and ggml's
# core libraries to lib/, the compute backends (loaded at run time) to
# lib/Fenro. ggml installs its backend modules to bin/ and its libraries to
# lib/; both are looked at. Copies only what changed.
#   cmake -DPREFIX=<engine install> -DSTAGE=<stage> -P StageEngine.cmake
if(NOT EXISTS "${PREFIX}/lib")
  message(FATAL_ERROR "speech engine not built at ${PREFIX}: run scripts/build-engine.sh (make does)")
endif()
file(MAKE_DIRECTORY "${STAGE}/lib/Fenro")
file(GLOB libs "${PREFIX}/lib/*.so*" "${PREFIX}/bin/*.so*")
foreach(lib ${libs})
  get_filename_component(name "${lib}" NAME)
  if(name MATCHES "^libggml-(cpu|vulkan|cuda|blas|opencl|metal|rpc|sycl|hip|musa)")
    set(dest "${STAGE}/lib/Fenro")
  elseif(name MATCHES "^libparakeet")
    # Another speech engine of the same source tree; the program never uses it.
    continue()
  else()
    set(dest "${STAGE}/lib")
  endif()
  file(COPY "${lib}" DESTINATION "${dest}" FOLLOW_SYMLINK_CHAIN)
endforeach()
