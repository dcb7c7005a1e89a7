#!/bin/sh
# Builds the overlay's note fuzz target with clang and runs it for a
# bounded time, seeded by the target with the overlay tests' notes and texts
# of other scripts. Usage: run.sh BUILD_DIR [SECONDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?build directory}
seconds=${2:-30}
. "$here/../../../scripts/fuzz-lib.sh"
fuzz_system_cflags=$(pkg-config --cflags freetype2 harfbuzz)
fuzz_libs "$out" base proto sim overlay
fuzz_system_cflags=""
fuzz_system_libs="$(pkg-config --libs freetype2 harfbuzz) -lyuv -licuuc"
fuzz_link "$out" note_fuzz "$here/note_fuzz.cc" overlay sim proto base
fuzz_seed "$out" note_fuzz
# A note is drawn on the overlay's main thread: an input that takes seconds
# is a finding too.
fuzz_run "$out" note_fuzz "$seconds" "$out/seeds/note_fuzz" -max_len=16384 -timeout=10 -rss_limit_mb=2048
