# Recognition session: intake and tail rule, chunk recognition under
# deadlines, the final pass, over a scripted engine (also built in the
# ThreadSanitizer build). Speech for the dictation test is spoken by espeak-ng
# and converted by sox at test time.
fenro_add_test(fenro_core_session_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session_speech_test.cpp
  LIBS fenro_core)
