# Key release to text arrival over the whole road of a dictation, on a
# private X server (needs Xvfb and espeak-ng), with the scripted engine
# library answering at once. Run: bench/fenro_bench_road
if(TARGET fenro_app AND NOT FENRO_TSAN)
  add_executable(fenro_bench_road ${CMAKE_CURRENT_LIST_DIR}/road_latency.cpp)
  target_link_libraries(fenro_bench_road PRIVATE fenro_app benchmark::benchmark)
  add_dependencies(fenro_bench_road fenro_x11_test_client)
  target_compile_definitions(fenro_bench_road PRIVATE
    FENRO_X11_TEST_CLIENT="$<TARGET_FILE:fenro_x11_test_client>")
  if(TARGET fenro_engine_double)
    target_link_libraries(fenro_bench_road PRIVATE fenro_engine_double)
    target_compile_definitions(fenro_bench_road PRIVATE
      FENRO_ENGINE_DOUBLE="$<TARGET_FILE:fenro_engine_double>")
  endif()
endif()
