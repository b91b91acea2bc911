fenro_add_test(fenro_key_sources_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/key_sources_test.cpp
  LIBS fenro_app)
