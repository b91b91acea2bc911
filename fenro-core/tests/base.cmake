fenro_add_test(fenro_core_base_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/languages_test.cpp
  LIBS fenro_core)
