kiv_bench(relay_bench DEPS kiv_fake_relay)
