# Shell sessions over loopback TLS: keystroke-to-echo latency and bulk output.
kiv_bench(shell_bench DEPS kiv_shell kiv_test_viewer)
# Started as root, its results still go where --benchmark_out= asks.
add_test(NAME shell_bench.ResultsWhereTheInvokerAsked
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/shell_bench_results_test.sh $<TARGET_FILE:shell_bench>)
set_tests_properties(shell_bench.ResultsWhereTheInvokerAsked PROPERTIES LABELS bench SKIP_RETURN_CODE 77)
