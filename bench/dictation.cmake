# Whole dictations in the real program (the staged fenro with its overlay
# window, under a private X server) against whisper.cpp's command-line tool,
# with a full-size generated model. Not part of CI and not run by
# scripts/run-bench.sh (it needs minutes and gigabytes):
#   bench/dictation_compare.sh [build folder]
pkg_check_modules(FENRO_BENCH_X11 IMPORTED_TARGET xcb xcb-xtest)
if(TARGET fenro AND FENRO_BENCH_X11_FOUND AND NOT FENRO_TSAN)
  add_executable(fenro_bench_paste_window ${CMAKE_CURRENT_LIST_DIR}/paste_window.cpp)
  target_link_libraries(fenro_bench_paste_window PRIVATE PkgConfig::FENRO_BENCH_X11)

  add_executable(fenro_dictation_compare ${CMAKE_CURRENT_LIST_DIR}/dictation_compare.cpp)
  target_link_libraries(fenro_dictation_compare PRIVATE fenro_core PkgConfig::FENRO_BENCH_X11)
  target_compile_definitions(fenro_dictation_compare PRIVATE
    FENRO_BENCH_PASTE_WINDOW="$<TARGET_FILE:fenro_bench_paste_window>")
  add_dependencies(fenro_dictation_compare fenro fenro_bench_paste_window)
endif()
