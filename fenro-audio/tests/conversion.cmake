fenro_add_test(fenro_audio_conversion_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/conversion_test.cpp
  LIBS fenro_audio)
