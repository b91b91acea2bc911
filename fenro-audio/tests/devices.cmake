fenro_add_test(fenro_audio_device_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices_test.cpp
  LIBS fenro_audio)
