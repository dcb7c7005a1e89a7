kiv_bench(encode_bench DEPS kiv_encode)
