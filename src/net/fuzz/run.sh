#!/bin/sh
# Builds the WebSocket client's fuzz target with clang and runs it for a
# bounded time, seeded with the upgrade answers and frames of its tests.
# Usage: run.sh BUILD_DIR [SECONDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?build directory}
seconds=${2:-30}
. "$here/../../../scripts/fuzz-lib.sh"
fuzz_libs "$out" base net
fuzz_link "$out" websocket_fuzz "$here/websocket_fuzz.cc" net base
mkdir -p "$out/seeds/websocket_fuzz"
python3 - "$out/seeds/websocket_fuzz" <<'PY'
import sys
answer = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Protocol: kiv-relay/2\r\n\r\n")
frames = {
    "text": b"\x81\x05hello",
    "binary": b"\x82\x03abc",
    "fragmented": b"\x01\x02ab\x00\x01c\x80\x01d",
    "ping_between": b"\x01\x01a\x89\x02hi\x80\x01b",
    "close": b"\x88\x02\x03\xe8",
    "close_text": b"\x88\x05\x03\xe8bye",
    "long16": b"\x82\x7e\x01\x00" + bytes(256),
    "long64": b"\x82\x7f" + (70000).to_bytes(8, "big") + bytes(70000),
    "masked": b"\x81\x82kkkkab",
    "reserved": b"\xc1\x00",
    "control_long": b"\x89\x7e\x00\x7e",
    "unknown_opcode": b"\x83\x00",
    "bad_close": b"\x88\x02\x03\xe7",
    "bad_close_utf8": b"\x88\x04\x03\xe8\xff\xfe",
}
for name, data in frames.items():
    for limit in (0, 1):
        open(f"{sys.argv[1]}/{name}_{limit}", "wb").write(bytes([limit]) + answer + data)
open(f"{sys.argv[1]}/refused", "wb").write(b"\x00HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
open(f"{sys.argv[1]}/no_accept", "wb").write(b"\x00HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                              b"Connection: Upgrade\r\n\r\n")
PY
fuzz_run "$out" websocket_fuzz "$seconds" "$out/seeds/websocket_fuzz" -malloc_limit_mb=256 -rss_limit_mb=1024 \
  -max_len=131072
