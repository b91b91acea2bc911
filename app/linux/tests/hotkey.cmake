fenro_add_test(fenro_hotkey_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hotkey_machine_test.cpp ${CMAKE_CURRENT_LIST_DIR}/hotkey_entries_test.cpp
  LIBS fenro_app)
