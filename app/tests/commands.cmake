# The settings page's commands, the state snapshot, the controller's user-
# interface operations, the tray's status line and the microphone test, with
# a recording window shell and a scripted audio host.
fenro_add_test(fenro_commands_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_dispatch_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/snapshot_json_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/shell_ui_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/commands_mic_test.cpp
  LIBS fenro_app)
