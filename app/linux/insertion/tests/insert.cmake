# Text insertion, the clipboard, the RemoteDesktop portal and the X11 helpers.
# The X11 tests start an Xvfb of their own with real clients in it (xterm, a
# GTK entry), the portal tests a private dbus-daemon and a fake portal written
# for them.
add_executable(fenro_x11_test_client ${FENRO_LINUX_TEST_RIG}/x11_test_client.cpp)
target_link_libraries(fenro_x11_test_client PRIVATE PkgConfig::FENRO_LINUX_DEPS)
# A real toolkit's text entry; not a test subject, so no sanitizer runs in it.
pkg_check_modules(FENRO_TEST_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
add_executable(fenro_gtk_entry_client ${FENRO_LINUX_TEST_RIG}/gtk_entry_client.cpp)
target_link_libraries(fenro_gtk_entry_client PRIVATE PkgConfig::FENRO_TEST_GTK)
target_compile_options(fenro_gtk_entry_client PRIVATE -fno-sanitize=all)
target_link_options(fenro_gtk_entry_client PRIVATE -fno-sanitize=all)
add_executable(fenro_fake_portal ${FENRO_LINUX_TEST_RIG}/fake_portal.cpp)
target_link_libraries(fenro_fake_portal PRIVATE PkgConfig::FENRO_LINUX_DEPS)

fenro_add_test(fenro_insert_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/insert_rules_test.cpp ${CMAKE_CURRENT_LIST_DIR}/insert_x11_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/paste_record_test.cpp
  LIBS fenro_app)
if(TARGET fenro_insert_tests)
  add_dependencies(fenro_insert_tests fenro_x11_test_client fenro_gtk_entry_client)
  target_compile_definitions(fenro_insert_tests PRIVATE
    FENRO_X11_TEST_CLIENT="$<TARGET_FILE:fenro_x11_test_client>"
    FENRO_GTK_ENTRY_CLIENT="$<TARGET_FILE:fenro_gtk_entry_client>")
endif()

# Typing and the modifier wait with the keyboard changed as users have it;
# each case in its own process, so that no keymap change outlives it.
fenro_add_test(fenro_insert_typing_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/insert_typing_test.cpp
  LIBS fenro_app)
if(TARGET fenro_insert_typing_tests)
  add_dependencies(fenro_insert_typing_tests fenro_x11_test_client fenro_gtk_entry_client)
  target_compile_definitions(fenro_insert_typing_tests PRIVATE
    FENRO_X11_TEST_CLIENT="$<TARGET_FILE:fenro_x11_test_client>"
    FENRO_GTK_ENTRY_CLIENT="$<TARGET_FILE:fenro_gtk_entry_client>")
endif()

pkg_check_modules(FENRO_TEST_XFIXES REQUIRED IMPORTED_TARGET xcb-xfixes)
fenro_add_test(fenro_insert_portal_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/insert_portal_test.cpp
  LIBS fenro_app PkgConfig::FENRO_TEST_XFIXES)
if(TARGET fenro_insert_portal_tests)
  add_dependencies(fenro_insert_portal_tests fenro_fake_portal fenro_x11_test_client)
  target_compile_definitions(fenro_insert_portal_tests PRIVATE
    FENRO_FAKE_PORTAL="$<TARGET_FILE:fenro_fake_portal>"
    FENRO_X11_TEST_CLIENT="$<TARGET_FILE:fenro_x11_test_client>")
endif()

# Pastes into windows that fetch late, and the clipboard a paste replaces
# coming back whole (an Xvfb of its own, a selection owner written for it,
# and a clipboard manager's history that XFixes tells of each new owner).
fenro_add_test(fenro_insert_paste_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/insert_paste_test.cpp
  LIBS fenro_app PkgConfig::FENRO_TEST_XFIXES)
if(TARGET fenro_insert_paste_tests)
  add_dependencies(fenro_insert_paste_tests fenro_x11_test_client fenro_gtk_entry_client)
  target_compile_definitions(fenro_insert_paste_tests PRIVATE
    FENRO_X11_TEST_CLIENT="$<TARGET_FILE:fenro_x11_test_client>"
    FENRO_GTK_ENTRY_CLIENT="$<TARGET_FILE:fenro_gtk_entry_client>")
endif()

# Where typed keys must not go: an input method that composes them (IBus
# with the pinyin engine, its GTK module and XIM server) and a screen
# locker's keyboard grab (i3lock); each program with an Xvfb, a session bus
# and a home folder of its own.
# The input-method check talks D-Bus through GLib, which is not built for
# ThreadSanitizer (its worker thread reads as racing with the caller); the
# check itself runs on its caller's thread, so that program is not a threaded
# one. The grab test reaches no session bus.
foreach(gate input_method grab)
  if(gate STREQUAL "grab")
    set(threaded THREADED)
  else()
    set(threaded "")
  endif()
  fenro_add_test(fenro_insert_${gate}_tests ${threaded}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/insert_${gate}_test.cpp
    LIBS fenro_app)
  if(TARGET fenro_insert_${gate}_tests)
    add_dependencies(fenro_insert_${gate}_tests fenro_x11_test_client fenro_gtk_entry_client)
    target_compile_definitions(fenro_insert_${gate}_tests PRIVATE
      FENRO_X11_TEST_CLIENT="$<TARGET_FILE:fenro_x11_test_client>"
      FENRO_GTK_ENTRY_CLIENT="$<TARGET_FILE:fenro_gtk_entry_client>")
  endif()
endforeach()

# Insertion on a real GNOME Shell (headless, Wayland with Xwayland, IBus,
# the desktop portal with GNOME's backend), into native Wayland and Xwayland
# GTK entries.
pkg_check_modules(FENRO_TEST_GTK4 REQUIRED IMPORTED_TARGET gtk4)
add_executable(fenro_gtk4_entry_client ${FENRO_LINUX_TEST_RIG}/gtk4_entry_client.cpp)
target_link_libraries(fenro_gtk4_entry_client PRIVATE PkgConfig::FENRO_TEST_GTK4)
target_compile_options(fenro_gtk4_entry_client PRIVATE -fno-sanitize=all)
target_link_options(fenro_gtk4_entry_client PRIVATE -fno-sanitize=all)
fenro_add_test(fenro_insert_gnome_tests GUI TIMEOUT 300 LOCK gnome-shell
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/insert_gnome_test.cpp
  LIBS fenro_app PkgConfig::FENRO_TEST_XFIXES)
if(TARGET fenro_insert_gnome_tests)
  add_dependencies(fenro_insert_gnome_tests fenro_gtk_entry_client fenro_gtk4_entry_client)
  target_compile_definitions(fenro_insert_gnome_tests PRIVATE
    FENRO_GTK_ENTRY_CLIENT="$<TARGET_FILE:fenro_gtk_entry_client>"
    FENRO_GTK4_ENTRY_CLIENT="$<TARGET_FILE:fenro_gtk4_entry_client>")
endif()

# Real programs with keys of their own (Emacs, gvim, Alacritty) under an
# Xvfb of the test's own, each reading back what it holds by its own means.
fenro_add_test(fenro_insert_windows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/insert_windows_test.cpp
  LIBS fenro_app)
if(TARGET fenro_insert_windows_tests)
  add_dependencies(fenro_insert_windows_tests fenro_x11_test_client)
  target_compile_definitions(fenro_insert_windows_tests PRIVATE
    FENRO_X11_TEST_CLIENT="$<TARGET_FILE:fenro_x11_test_client>")
endif()
