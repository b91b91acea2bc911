# A dictation's start to its first microphone sample, on a real sound server
# (a private PulseAudio, or the one the environment names).
# Run: build/bench/fenro_bench_microphone_start
if(TARGET fenro_app AND NOT FENRO_TSAN)
  add_executable(fenro_bench_microphone_start ${CMAKE_CURRENT_LIST_DIR}/microphone_start.cpp)
  target_link_libraries(fenro_bench_microphone_start PRIVATE fenro_app)
endif()
