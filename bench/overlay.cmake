# What the overlay costs the processor in the real program: the staged fenro
# dictating under a private X server, its web processes and threads sampled
# from /proc once a second while idle, while recording and during the final
# call. Not part of CI and not run by scripts/run-bench.sh (minutes, and a
# full-size generated model of ~0.6 GB, made on the first run). Run:
#   taskset -c 0,1 build/bench/fenro_overlay_cost
if(TARGET fenro AND TARGET fenro_bench_paste_window AND TARGET fenro-make-model)
  add_executable(fenro_overlay_cost ${CMAKE_CURRENT_LIST_DIR}/overlay_cost.cpp)
  target_link_libraries(fenro_overlay_cost PRIVATE PkgConfig::FENRO_BENCH_X11)
  target_include_directories(fenro_overlay_cost PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(fenro_overlay_cost PRIVATE
    FENRO_BENCH_PASTE_WINDOW="$<TARGET_FILE:fenro_bench_paste_window>"
    FENRO_BENCH_STAGED_PROGRAM="$<TARGET_FILE:fenro>"
    FENRO_BENCH_MAKE_MODEL="$<TARGET_FILE:fenro-make-model>")
  add_dependencies(fenro_overlay_cost fenro fenro_bench_paste_window fenro-make-model)
endif()
