kiv_bench(sync_bench DEPS kiv_kivsync)
