kiv_bench(proto_bench DEPS kiv_proto)
