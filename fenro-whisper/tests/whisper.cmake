# Tests of the speech-engine binding.
#  - unit: the binding's own logic, no engine library;
#  - double: every branch against a scripted engine library (a separate .so);
#  - setup: the once-per-process engine set-up, in a process of its own;
#  - engine: the real library (built by scripts/build-engine.sh) with tiny
#    generated models, run from a staged tree like the program's own.
set(_w ${CMAKE_CURRENT_LIST_DIR})

fenro_add_test(fenro_whisper_unit_tests THREADED
  SOURCES ${_w}/unit_test.cpp
  LIBS fenro_whisper)

add_library(fenro_engine_double SHARED ${_w}/engine_double.cpp)
target_include_directories(fenro_engine_double PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(fenro_engine_double PRIVATE Threads::Threads)

fenro_add_test(fenro_whisper_double_tests THREADED
  SOURCES ${_w}/double_test.cpp
  LIBS fenro_whisper fenro_engine_double fenro_model_writer)
if(TARGET fenro_whisper_double_tests)
  target_compile_definitions(fenro_whisper_double_tests PRIVATE
    FENRO_ENGINE_DOUBLE="$<TARGET_FILE:fenro_engine_double>")
endif()

fenro_add_test(fenro_whisper_setup_tests THREADED
  SOURCES ${_w}/setup_test.cpp
  LIBS fenro_whisper fenro_engine_double)
if(TARGET fenro_whisper_setup_tests)
  target_compile_definitions(fenro_whisper_setup_tests PRIVATE
    FENRO_ENGINE_DOUBLE="$<TARGET_FILE:fenro_engine_double>")
endif()

# The real engine is not built with ThreadSanitizer, so its test stays out of
# that build. It runs from teststage/bin so that it finds lib/libwhisper.so.1
# and lib/Fenro exactly as the program does.
if(NOT FENRO_TSAN AND EXISTS "${FENRO_ENGINE_PREFIX}/lib")
  set(_stage ${CMAKE_CURRENT_BINARY_DIR}/teststage)
  add_custom_target(fenro_whisper_teststage ALL
    COMMAND ${CMAKE_COMMAND} -DPREFIX=${FENRO_ENGINE_PREFIX} -DSTAGE=${_stage}
            -P ${PROJECT_SOURCE_DIR}/cmake/StageEngine.cmake
    COMMENT "Staging the speech engine for its tests")
  fenro_add_test(fenro_whisper_engine_tests ENGINE TIMEOUT 300
    SOURCES ${_w}/engine_test.cpp
    LIBS fenro_whisper fenro_model_writer)
  set_target_properties(fenro_whisper_engine_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_stage}/bin)
  add_dependencies(fenro_whisper_engine_tests fenro_whisper_teststage)

  # The graphics-device path on Mesa's software Vulkan device; each case
  # skips, saying why, where the Vulkan backend is not built or no device is
  # listed. The device compiles its shaders on first use (minutes on a fresh
  # machine; Mesa caches them), hence the long limit.
  fenro_add_test(fenro_whisper_vulkan_tests VULKAN TIMEOUT 600
    SOURCES ${_w}/vulkan_test.cpp
    LIBS fenro_whisper fenro_model_writer)
  set_target_properties(fenro_whisper_vulkan_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_stage}/bin)
  add_dependencies(fenro_whisper_vulkan_tests fenro_whisper_teststage)
endif()
