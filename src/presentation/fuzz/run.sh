#!/bin/sh
# Builds the presentation packets' fuzz target with clang and runs it for a
# bounded time, seeded by the target with the inbox and assembler tests'
# cases. Usage: run.sh BUILD_DIR [SECONDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?build directory}
seconds=${2:-30}
. "$here/../../../scripts/fuzz-lib.sh"
fuzz_libs "$out" base proto presentation
fuzz_link "$out" packets_fuzz "$here/packets_fuzz.cc" presentation proto base
fuzz_seed "$out" packets_fuzz
# Chunks of up to 16 MiB, and an inbox of up to 8 MiB beside an assembly.
fuzz_run "$out" packets_fuzz "$seconds" "$out/seeds/packets_fuzz" -malloc_limit_mb=512 -rss_limit_mb=2048 \
  -max_len=4096
