# The shell's tests. The test pages are embedded the same way as the
# program's own page.
file(GLOB shell_test_pages CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/pages/*)
set(shell_test_assets_cpp ${CMAKE_CURRENT_BINARY_DIR}/shell_test_assets.cpp)
fenro_embed(${shell_test_assets_cpp} fenro_test shell_test_assets ${shell_test_pages})

fenro_add_test(fenro_shell_unit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_unit_test.cpp
  LIBS fenro_app OpenSSL::Crypto
  DEFINITIONS FENRO_SHELL_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}")

# The overlay window's cut is read back from the X server.
pkg_check_modules(FENRO_SHELL_TEST_X REQUIRED IMPORTED_TARGET xcb xcb-shape)

# Each case starts its own Xvfb (a free display) and session bus, so the
# cases may run side by side.
fenro_add_test(fenro_shell_view_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_view_test.cpp ${CMAKE_CURRENT_LIST_DIR}/display_main.cpp
          ${shell_test_assets_cpp}
  LIBS fenro_app PkgConfig::FENRO_SHELL_TEST_X
  TIMEOUT 90
  DEFINITIONS FENRO_SHELL_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}" FENRO_SHELL_TEST_OUT="${CMAKE_CURRENT_BINARY_DIR}")

# On a Wayland compositor: the program starts a headless weston of its own
# and reads what it shows with weston's screenshooter.
fenro_add_test(fenro_shell_wayland_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_wayland_test.cpp ${CMAKE_CURRENT_LIST_DIR}/wayland_main.cpp
  LIBS fenro_app
  TIMEOUT 240)

# Web processes killed under a window: each case starts its own Xvfb and
# session bus, and kills only the web processes it started.
fenro_add_test(fenro_shell_web_process_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_web_process_test.cpp ${CMAKE_CURRENT_LIST_DIR}/display_main.cpp
          ${shell_test_assets_cpp}
  LIBS fenro_app PkgConfig::FENRO_SHELL_TEST_X
  TIMEOUT 120)
