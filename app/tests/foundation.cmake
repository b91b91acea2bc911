fenro_add_test(fenro_settings_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  LIBS fenro_app)
fenro_add_test(fenro_log_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_file_test.cpp
  LIBS fenro_app)
if(NOT FENRO_TSAN)
  fenro_add_test(fenro_startup_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
    LIBS fenro_app)
  add_dependencies(fenro_startup_tests fenro)
endif()
fenro_add_test(fenro_app_state_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_state_test.cpp
  LIBS fenro_app)
fenro_add_test(fenro_setup_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_test.cpp
  LIBS fenro_app)
