#!/bin/sh
# Builds the shell session's fuzz target with clang and runs it for a
# bounded time, seeded by the target with the shell tests' sessions.
# Usage: run.sh BUILD_DIR [SECONDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?build directory}
seconds=${2:-30}
. "$here/../../../scripts/fuzz-lib.sh"
fuzz_libs "$out" base net proto relay updatewire transport shell
fuzz_system_libs="-licuuc"
fuzz_link "$out" session_fuzz "$here/session_fuzz.cc" shell transport updatewire relay proto net base
fuzz_seed "$out" session_fuzz
fuzz_run "$out" session_fuzz "$seconds" "$out/seeds/session_fuzz" -max_len=65536
