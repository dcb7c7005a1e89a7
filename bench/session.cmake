# The whole screen session of the built agent, run as a child process.
kiv_bench(session_bench DEPS kiv_test_viewer kiv_macsettings kiv_net kiv_proto)
target_compile_definitions(session_bench PRIVATE KIV_AGENT_BINARY="$<TARGET_FILE:kiv-remote-agent>")
add_dependencies(session_bench kiv-remote-agent)
