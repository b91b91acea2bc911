fenro_add_test(fenro_road_notices_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/road_notices_test.cpp
  LIBS fenro_app)
