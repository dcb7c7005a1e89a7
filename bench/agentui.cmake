kiv_bench(agentui_bench DEPS kiv_agentui)
