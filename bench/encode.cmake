kiv_bench(encode_bench DEPS kiv_encode kiv_sim)

# The simulated display's frames as raw video, for timing another encoder on
# them (scripts/hevc-compare).
add_executable(display_frames display_frames.cc)
target_compile_options(display_frames PRIVATE ${KIV_WARNINGS})
target_link_libraries(display_frames PRIVATE kiv_sim kiv_libyuv)
add_dependencies(benchmarks display_frames)
