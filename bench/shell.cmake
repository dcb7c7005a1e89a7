# Shell sessions over loopback TLS: keystroke-to-echo latency and bulk output.
kiv_bench(shell_bench DEPS kiv_shell kiv_test_viewer)
