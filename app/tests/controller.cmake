fenro_add_test(fenro_controller_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/controller_channel_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/controller_threads_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/controller_ui_test.cpp
  LIBS fenro_app)
