# How long a stop of an engine call takes during the encoder on the
# graphics device (Mesa's software Vulkan device where there is none). Not part of CI: run from the build folder
#   FENRO_BENCH_STOP_SHAPE=base GGML_VK_VISIBLE_DEVICES=0 GGML_VK_DISABLE_FUSION=1 \
#     bench/fenro_bench_engine_stop
# (FENRO_BENCH_STOP_SHAPE=tiny|base|turbo picks the generated model's size;
# without it the program measures nothing).
if(TARGET fenro_whisper_teststage AND NOT FENRO_TSAN)
  set(_stage ${CMAKE_BINARY_DIR}/fenro-whisper/teststage)
  add_executable(fenro_engine_stop_bench ${CMAKE_CURRENT_LIST_DIR}/engine_stop.cpp)
  target_link_libraries(fenro_engine_stop_bench PRIVATE fenro_whisper fenro_model_writer benchmark::benchmark)
  set_target_properties(fenro_engine_stop_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_stage}/bin)
  add_dependencies(fenro_engine_stop_bench fenro_whisper_teststage)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fenro_bench_engine_stop
    CONTENT "#!/bin/sh\nexec \"$<TARGET_FILE:fenro_engine_stop_bench>\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
