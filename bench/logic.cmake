# Recognition logic: energy detector + chunker over 600 s of audio, and
# post-processing of a 10 000-word transcript.
#   ninja fenro_bench_logic && ./bench/fenro_bench_logic
add_executable(fenro_bench_logic ${CMAKE_CURRENT_LIST_DIR}/logic_bench.cpp)
target_link_libraries(fenro_bench_logic PRIVATE fenro_core benchmark::benchmark)
