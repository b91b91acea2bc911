fenro_add_test(fenro_settings_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  LIBS fenro_app)
fenro_add_test(fenro_log_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_file_test.cpp
  LIBS fenro_app)
if(TARGET fenro)
  fenro_add_test(fenro_startup_tests GUI
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
    LIBS fenro_app)
  if(TARGET fenro_startup_tests)
    add_dependencies(fenro_startup_tests fenro)
  endif()
endif()
fenro_add_test(fenro_app_state_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_state_test.cpp
  LIBS fenro_app)
fenro_add_test(fenro_setup_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_test.cpp
  LIBS fenro_app)
# Every reader of the program's own files against planted pipes, links to
# /dev/zero, folders, oversized files and sockets, each in a child process
# that must answer within a second.
fenro_add_test(fenro_own_files_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/own_files_test.cpp
  LIBS fenro_app
  TIMEOUT 120)
# The program ended by SIGTERM, SIGINT or SIGHUP in the middle of a paste or
# a typing, in a child process around the real insertion code, under an Xvfb
# of the test's own; one case ends 200 typings at random moments (about 40 s
# on an idle machine, at most 90 s on a busy one, which fits fewer).
fenro_add_test(fenro_quit_signals_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quit_signals_test.cpp
  LIBS fenro_app
  TIMEOUT 360)
if(TARGET fenro_quit_signals_tests)
  add_executable(fenro_quit_signals_child ${CMAKE_CURRENT_LIST_DIR}/quit_signals_child.cpp)
  target_link_libraries(fenro_quit_signals_child PRIVATE fenro_app)
  add_dependencies(fenro_quit_signals_tests fenro_quit_signals_child fenro_x11_test_client)
  target_compile_definitions(fenro_quit_signals_tests PRIVATE
    FENRO_QUIT_SIGNALS_CHILD="$<TARGET_FILE:fenro_quit_signals_child>"
    FENRO_X11_TEST_CLIENT="$<TARGET_FILE:fenro_x11_test_client>")
endif()
# A quit right after a dictation took X's clipboard on a real GNOME Shell
# (gnome_shell_support.h), whose bridge copies it into Wayland's clipboard.
if(TARGET fenro_quit_signals_child)
  pkg_check_modules(FENRO_QUIT_XFIXES REQUIRED IMPORTED_TARGET xcb-xfixes)
  fenro_add_test(fenro_quit_gnome_tests GUI TIMEOUT 300 LOCK gnome-shell
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/quit_gnome_test.cpp
    LIBS fenro_app PkgConfig::FENRO_QUIT_XFIXES)
  if(TARGET fenro_quit_gnome_tests)
    add_dependencies(fenro_quit_gnome_tests fenro_quit_signals_child)
    target_compile_definitions(fenro_quit_gnome_tests PRIVATE
      FENRO_QUIT_SIGNALS_CHILD="$<TARGET_FILE:fenro_quit_signals_child>")
  endif()
endif()
# The same quit in the middle of a paste on a real KWin session, where the
# clipboard is Wayland's own, beside a clipboard manager that offers the
# last content it read again (kwin.cmake's stand-ins).
if(TARGET fenro_quit_signals_child AND TARGET fenro_kwin_fake_input)
  fenro_add_test(fenro_quit_kwin_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/quit_kwin_test.cpp
    LIBS fenro_app fenro_kwin_fake_input
    TIMEOUT 300)
  if(TARGET fenro_quit_kwin_tests)
    add_dependencies(fenro_quit_kwin_tests fenro_quit_signals_child fenro_kwin_portal fenro_gtk_entry_client
      fenro_clipboard_watcher)
    target_compile_definitions(fenro_quit_kwin_tests PRIVATE
      FENRO_QUIT_SIGNALS_CHILD="$<TARGET_FILE:fenro_quit_signals_child>"
      FENRO_KWIN_PORTAL="$<TARGET_FILE:fenro_kwin_portal>"
      FENRO_CLIPBOARD_WATCHER="$<TARGET_FILE:fenro_clipboard_watcher>"
      FENRO_GTK_ENTRY_CLIENT="$<TARGET_FILE:fenro_gtk_entry_client>")
  endif()
endif()
