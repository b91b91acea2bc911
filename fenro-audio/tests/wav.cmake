fenro_add_test(fenro_audio_wav_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wav_test.cpp
  LIBS fenro_audio)
