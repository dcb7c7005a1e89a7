#!/bin/sh
# Builds the relay folder's fuzz target with clang and runs it for a
# bounded time, seeded by the target with the store and deployment tests'
# files. Usage: run.sh BUILD_DIR [SECONDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?build directory}
seconds=${2:-30}
. "$here/../../../scripts/fuzz-lib.sh"
fuzz_libs "$out" base net proto relay serviceconfig
fuzz_system_libs="-licuuc"
fuzz_link "$out" relay_files_fuzz "$here/relay_files_fuzz.cc" serviceconfig relay proto net base
fuzz_seed "$out" relay_files_fuzz
fuzz_run "$out" relay_files_fuzz "$seconds" "$out/seeds/relay_files_fuzz" -max_len=65536
