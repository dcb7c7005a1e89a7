# The two set-up commands of the README, and a few developer targets.
#   make run    install what is missing, build, start the system D-Bus and avahi-daemon
#               when they are not running (as root), start the agent on its default
#               stand-ins; the environment (KIV_SIM, HOME) goes through to the agent
#   make test   install what is missing, build with ASan and UBSan, run every test
#   make tsan   the concurrency tests under ThreadSanitizer
#   make bench  build and run the benchmarks; fails when one of them does
#   make bench-build  build the agent and the benchmarks optimised, run nothing (CI)
#   make fuzz   every fuzz target, FUZZ_SECONDS in all

JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: deps run build test tsan bench bench-build fuzz clean

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/release -j $(JOBS) --target kiv-remote-agent

# The daemons DNS-SD advertising needs; scripts/stop-mdns stops them again.
run: build
	bash scripts/start-mdns
	./build/release/kiv-remote-agent $(ARGS)

test: deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure --timeout 300 -j $(JOBS)
	$(MAKE) fuzz FUZZ_SECONDS=60

# Feeds arbitrary input to every outside-input reader that has a fuzz target
# (src/*/fuzz), the time shared among them.
FUZZ_SECONDS ?= 60
fuzz:
	sh scripts/fuzz build/fuzz $(FUZZ_SECONDS)

# The components whose tasks share state; discovery stays out, as libdbus's
# own locking is beyond what ThreadSanitizer can follow.
TSAN_TESTS = kiv_base_test kiv_net_test kiv_transport_test kiv_session_server_test kiv_relay_test \
  kiv_relay_client_test kiv_relay_data_test kiv_clipboard_test kiv_input_test kiv_serviceconfig_test kiv_overlay_test \
  kiv_presentation_test kiv_player_test kiv_kivsync_test kiv_agentui_test kiv_sim_test kiv_shell_test \
  kiv_agent_test kiv_drophelp_mode_test
tsan: deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_TSAN=ON
	cmake --build build/tsan -j $(JOBS) --target $(TSAN_TESTS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure --timeout 300 -j $(JOBS) \
	  -L "base|net|transport|relay|clipboard|input|serviceconfig|overlay|presentation|player|kivsync|agentui|sim|shell"
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ./src/agent/kiv_agent_test
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ./tests/agent/kiv_drophelp_mode_test

bench: bench-build
	failed=0; for b in build/release/bench/*_bench; do [ ! -x "$$b" ] || "$$b" || failed=1; done; exit $$failed

bench-build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/release -j $(JOBS) --target kiv-remote-agent benchmarks

clean:
	rm -rf build
