# Recognition logic: energy detector, chunker, trimming, pause splitter,
# language plan, text matching, catalogue and post-processing.
fenro_add_test(fenro_core_logic_signal_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logic_signal_test.cpp
  LIBS fenro_core LABELS logic)
fenro_add_test(fenro_core_logic_text_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logic_text_test.cpp
  LIBS fenro_core LABELS logic)
# Speech fixtures are spoken by espeak-ng and converted by sox at test time.
fenro_add_test(fenro_core_logic_speech_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logic_speech_test.cpp
  LIBS fenro_core LABELS logic)
# Shared patterns, catalogue and rules used from several threads at once (also
# built in the ThreadSanitizer build).
fenro_add_test(fenro_core_logic_threads_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logic_threads_test.cpp
  LIBS fenro_core LABELS logic)
