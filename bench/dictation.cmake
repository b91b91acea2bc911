# Whole dictations on the processor against whisper.cpp's command-line tool,
# with the real engine library and a full-size generated model. Not part of
# CI and not run by scripts/run-bench.sh (it needs minutes and gigabytes):
#   bench/dictation_compare.sh [build folder]
# The program lives in the engine tests' staged tree, so that it loads the
# engine and its backends as the program does.
if(TARGET fenro_app AND TARGET fenro_whisper_teststage AND TARGET fenro_x11_test_client AND NOT FENRO_TSAN)
  add_executable(fenro_dictation_compare ${CMAKE_CURRENT_LIST_DIR}/dictation_compare.cpp)
  target_link_libraries(fenro_dictation_compare PRIVATE fenro_app fenro_whisper)
  set_target_properties(fenro_dictation_compare PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fenro-whisper/teststage/bin)
  add_dependencies(fenro_dictation_compare fenro_whisper_teststage fenro_x11_test_client)
  target_compile_definitions(fenro_dictation_compare PRIVATE
    FENRO_X11_TEST_CLIENT="$<TARGET_FILE:fenro_x11_test_client>")
endif()
