fenro_add_test(fenro_audio_alsa_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/alsa_test.cpp
  LIBS fenro_audio)
