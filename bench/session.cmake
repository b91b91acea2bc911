# Recognition session: its own cost per 10 ms chunk of audio, and the time
# from the key's release to finish() returning, with an engine that answers
# at once.
#   ninja fenro_bench_session && ./bench/fenro_bench_session
add_executable(fenro_bench_session ${CMAKE_CURRENT_LIST_DIR}/session_bench.cpp)
target_link_libraries(fenro_bench_session PRIVATE fenro_core benchmark::benchmark Threads::Threads)
