kiv_bench(still_bench DEPS kiv_agent)
