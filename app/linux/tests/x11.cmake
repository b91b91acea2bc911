# The X11 helpers: connections, the active window, XTEST keys and the keys
# held down at the end of the process, against an Xvfb of the test's own.
fenro_add_test(fenro_x11_helper_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11_helpers_test.cpp
  LIBS fenro_app)
