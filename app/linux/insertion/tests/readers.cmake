# The rules that tell a paste's fetch from a clipboard manager's reads, and
# the X server's selection requests as RECORD shows them (an Xvfb of its
# own, a client asking). Also the clipboard manager of X's that the KWin
# tests run on Xwayland.
add_executable(fenro_x_clipboard_watcher ${FENRO_LINUX_TEST_RIG}/x_clipboard_watcher.cpp)
target_link_libraries(fenro_x_clipboard_watcher PRIVATE PkgConfig::FENRO_LINUX_DEPS)
fenro_add_test(fenro_clipboard_readers_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_readers_test.cpp
  LIBS fenro_app)
