#!/bin/sh
# Builds the ReadMsg fuzz target with clang and runs it for a bounded time,
# seeded with the golden frames. Usage: run.sh BUILD_DIR [SECONDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
out=${1:?build directory}
seconds=${2:-30}
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$src" \
  "$here/readmsg_fuzz.cc" $(ls "$src"/proto/*.cc | grep -v _test.cc) \
  "$src/base/error.cc" "$src/base/utf8.cc" "$src/base/json.cc" \
  -lfmt -o "$out/readmsg_fuzz"
python3 - "$src/proto/testdata/golden_frames.txt" "$out/corpus" <<'PY'
import sys
for line in open(sys.argv[1]):
    line = line.strip()
    if not line or line.startswith('#'):
        continue
    name, rest = line.split(' ', 1)
    out = b''
    i = 0
    while i < len(rest):
        c = rest[i]
        if c == "'":
            j = rest.index("'", i + 1)
            out += rest[i + 1:j].encode()
            i = j + 1
        elif c == ' ':
            i += 1
        else:
            out += bytes.fromhex(rest[i:i + 2])
            i += 2
    open(f"{sys.argv[2]}/{name}", "wb").write(out)
PY
# 32 MiB frames are allowed, so the limit leaves room for one and its copy.
"$out/readmsg_fuzz" -max_total_time="$seconds" -malloc_limit_mb=160 -rss_limit_mb=1024 \
  -max_len=65536 "$out/corpus"
