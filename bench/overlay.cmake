kiv_bench(overlay_bench DEPS kiv_overlay)
