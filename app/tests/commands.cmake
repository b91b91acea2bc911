# The settings page's commands, the state snapshot, the controller's user-
# interface operations, the tray's status line and the microphone test, with
# a recording window shell and a scripted audio host.
fenro_add_test(fenro_commands_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_dispatch_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/snapshot_json_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/shell_ui_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/commands_mic_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/settings_kept_test.cpp
  LIBS fenro_app)

# On the real window shell: the program starts its own Xvfb and session bus.
fenro_add_test(fenro_commands_shell_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_shell_test.cpp
          ${PROJECT_SOURCE_DIR}/app/shell/tests/display_main.cpp
  LIBS fenro_app
  TIMEOUT 90)

# The setup hook itself on the real window shell, Xvfb and a private bus.
# The package icons installed into a temporary prefix resolve by the names
# of the desktop entries.
fenro_add_test(fenro_setup_shell_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_shell_test.cpp
          ${PROJECT_SOURCE_DIR}/app/shell/tests/display_main.cpp
  LIBS fenro_app
  TIMEOUT 90
  DEFINITIONS FENRO_CMAKE="${CMAKE_COMMAND}")

# The settings window's copy through GTK's own clipboard where the X11 one
# finds no display; GTK on the program's own Xvfb.
fenro_add_test(fenro_window_clipboard_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_clipboard_test.cpp
          ${PROJECT_SOURCE_DIR}/app/shell/tests/display_main.cpp
  LIBS fenro_app
  TIMEOUT 60)

# list_microphones on the real audio host against a private PulseAudio
# server that the test stops and lets run on.
fenro_add_test(fenro_commands_microphones_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_microphones_test.cpp
  LIBS fenro_app
  TIMEOUT 90)
