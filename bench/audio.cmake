# Conversion path of the audio capture: delivered blocks to 16 kHz mono chunks.
file(GLOB fenro_bench_audio_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/audio_*.cpp)
add_executable(fenro_bench_audio ${fenro_bench_audio_sources})
target_link_libraries(fenro_bench_audio PRIVATE fenro_audio benchmark::benchmark benchmark::benchmark_main)
