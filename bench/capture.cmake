kiv_bench(capture_bench DEPS kiv_capture)
