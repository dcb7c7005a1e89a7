#!/bin/sh
# Builds the post-it's fuzz target with clang and runs it for a bounded
# time, seeded by the target with the book and markup tests' texts.
# Usage: run.sh BUILD_DIR [SECONDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?build directory}
seconds=${2:-30}
. "$here/../../../scripts/fuzz-lib.sh"
fuzz_libs "$out" base proto postit
fuzz_system_libs="-licuuc"
fuzz_link "$out" postit_fuzz "$here/postit_fuzz.cc" postit proto base
fuzz_seed "$out" postit_fuzz
fuzz_run "$out" postit_fuzz "$seconds" "$out/seeds/postit_fuzz" -max_len=65536
