#!/bin/sh
# Builds the sync link's receive fuzz target with clang and runs it for a
# bounded time, seeded by the target with the link and hub tests'
# transfers. Usage: run.sh BUILD_DIR [SECONDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?build directory}
seconds=${2:-30}
. "$here/../../../scripts/fuzz-lib.sh"
fuzz_libs "$out" base net proto relay updatewire transport kivsync
fuzz_system_libs="-licuuc"
fuzz_link "$out" receive_fuzz "$here/receive_fuzz.cc" kivsync transport updatewire relay proto net base
fuzz_seed "$out" receive_fuzz
# A link that never ends is a finding: the target waits for it.
fuzz_run "$out" receive_fuzz "$seconds" "$out/seeds/receive_fuzz" -max_len=16384 -timeout=30
