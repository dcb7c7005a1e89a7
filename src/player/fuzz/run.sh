#!/bin/sh
# Builds the picture decoding fuzz target with clang and runs it for a
# bounded time, seeded by the target with the pictures of the decoder's
# tests. One input may take at most 10 s (the slowest picture there is takes
# well under that even instrumented) and 1 GiB: a hang or a blow-up is a
# finding. Usage: run.sh BUILD_DIR [SECONDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?build directory}
seconds=${2:-30}
. "$here/../../../scripts/fuzz-lib.sh"
fuzz_libs "$out" base proto player
# fuzz_link with the picture libraries and the tests' picture factory.
$fuzz_cxx $fuzz_flags -fsanitize=fuzzer,address,undefined "$here/picture_fuzz.cc" \
  "$fuzz_src/player/test_pictures_test.cc" \
  -Wl,--start-group "$out/lib/libkiv_player.a" "$out/lib/libkiv_proto.a" "$out/lib/libkiv_base.a" -Wl,--end-group \
  -lpng -ljpeg -lz -lfmt -lpthread -o "$out/picture_fuzz"
fuzz_seed "$out" picture_fuzz
fuzz_run "$out" picture_fuzz "$seconds" "$out/seeds/picture_fuzz" -timeout=10 -rss_limit_mb=1024 -max_len=65536
