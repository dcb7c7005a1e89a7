#!/bin/sh
# Builds the ReadMsg fuzz target with clang and runs it for a bounded time,
# seeded with the golden frames. Usage: run.sh BUILD_DIR [SECONDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?build directory}
seconds=${2:-30}
. "$here/../../../scripts/fuzz-lib.sh"
fuzz_libs "$out" base proto
fuzz_link "$out" readmsg_fuzz "$here/readmsg_fuzz.cc" proto base
mkdir -p "$out/seeds/readmsg_fuzz"
python3 - "$fuzz_src/proto/testdata/golden_frames.txt" "$out/seeds/readmsg_fuzz" <<'PY'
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
    if name == "VideoFrame":
        # The same frame carrying more than 64 KiB of data.
        payload = out[6:-1] + bytes(70000)
        big = out[:2] + len(payload).to_bytes(4, "big") + payload
        open(f"{sys.argv[2]}/{name}_large", "wb").write(big)
PY
# Frames up to 32 MiB are allowed, so the inputs reach past 64 KiB payloads
# and the limit leaves room for one frame and its copy.
fuzz_run "$out" readmsg_fuzz "$seconds" "$out/seeds/readmsg_fuzz" -malloc_limit_mb=160 -rss_limit_mb=1024 \
  -max_len=262144
