# Fenro's transcribe against whisper.cpp's own command-line tool on a
# full-size model with random weights. Not part of CI: run
#   bench/engine_compare.sh [build folder]
# (it generates the models and audio, builds whisper-cli and runs both).
# The program lives in the engine tests' staged tree so that it loads the
# engine and its backends as the program does; bench/fenro_bench_engine is a
# small launcher for scripts/run-bench.sh.
if(TARGET fenro_whisper_teststage AND NOT FENRO_TSAN)
  set(_stage ${CMAKE_BINARY_DIR}/fenro-whisper/teststage)
  add_executable(fenro_engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
  target_link_libraries(fenro_engine_bench PRIVATE fenro_whisper benchmark::benchmark)
  set_target_properties(fenro_engine_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_stage}/bin)
  add_dependencies(fenro_engine_bench fenro_whisper_teststage)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fenro_bench_engine
    CONTENT "#!/bin/sh\nexec \"$<TARGET_FILE:fenro_engine_bench>\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

  # The benchmark itself on a tiny model: its fresh rows must not be fooled
  # by the engine's reuse of the last call's encoding.
  fenro_add_test(fenro_engine_bench_tests ENGINE TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/engine_bench_test.cpp
    LIBS fenro_model_writer nlohmann_json::nlohmann_json
    DEFINITIONS FENRO_ENGINE_BENCH="$<TARGET_FILE:fenro_engine_bench>"
    DEPENDS fenro_engine_bench)
endif()
