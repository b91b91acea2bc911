# Starts its own PulseAudio server: run alone.
fenro_add_test(fenro_audio_pulse_tests SERIAL
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pulse_test.cpp
  LIBS fenro_audio)
