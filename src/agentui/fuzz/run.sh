#!/bin/sh
# Builds the post-it panel's bold step fuzz target with clang and runs it
# for a bounded time, seeded by the target with the panel tests' cases.
# Usage: run.sh BUILD_DIR [SECONDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?build directory}
seconds=${2:-30}
. "$here/../../../scripts/fuzz-lib.sh"
fuzz_libs "$out" base proto postit sim admission macsettings agentui
fuzz_system_libs="-lpng -licuuc"
fuzz_link "$out" bold_fuzz "$here/bold_fuzz.cc" agentui macsettings admission sim postit proto base
fuzz_seed "$out" bold_fuzz
fuzz_run "$out" bold_fuzz "$seconds" "$out/seeds/bold_fuzz" -max_len=16384
