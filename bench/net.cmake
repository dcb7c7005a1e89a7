kiv_bench(net_tls_bench DEPS kiv_net)
