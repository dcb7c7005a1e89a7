#!/bin/sh
# Builds the relay's fuzz targets with clang and runs each for a bounded
# time: the grant extension and agent string (seeded from corpus/), the
# relay's messages (seeded with the messages of its tests) and the viewer
# certificate checks (seeded by the target from the tests' certificate
# factory). Usage: run.sh BUILD_DIR [SECONDS_EACH]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?build directory}
seconds=${2:-30}
. "$here/../../../scripts/fuzz-lib.sh"
fuzz_libs "$out" base net proto relay
for target in relay_fuzz relay_message_fuzz viewer_trust_fuzz; do
  fuzz_link "$out" $target "$here/$target.cc" relay proto net base
done

mkdir -p "$out/seeds/relay_message_fuzz"
python3 - "$out/seeds/relay_message_fuzz" <<'PY'
import sys
messages = [
    '{"type":"challenge","nonce":"AAECAwQFBgcICQoLDA0ODw=="}',
    '{"TYPE":"ok","Fingerprint":"f","group_id":"g","generation":9007199254740993,"members":["a@b.c"],'
    '"cas":[{"id":"ca1","certificate":"AQID"}],"kiv_id":"k","extra":{"x":1},"agent":{"name":"other"}}',
    '{"type":"error","agent":"mac-2"}',
    '{"type":"error","code":"busy","retry_after":5}',
    '{"type":"group","group_id":"group-1","generation":6,"members":["a@B.c","d@e.f","a@b.c"]}',
    '{"type":"open","session":"' + "s" * 43 + '","viewer":"' + "f" * 64 + '","certificate":"AQID","group_id":"g"}',
    '{"type":"end","session":"' + "x" * 43 + '"}',
    '{"type":"end"}',
    '{"type":"ai_grant","certificate":"AQID"}',
    '{"type":"ping"}',
    '{"type":"ok","type":"error","Type":"group"}',
    '{"members":["\\ud83d@x.org"],"group_id":"\\udc00"}',
]
for i, m in enumerate(messages):
    open(f"{sys.argv[1]}/message_{i}", "w").write(m)
PY
fuzz_seed "$out" viewer_trust_fuzz

fuzz_run "$out" relay_fuzz "$seconds" "$here/corpus"
fuzz_run "$out" relay_message_fuzz "$seconds" "$out/seeds/relay_message_fuzz" -max_len=65536
fuzz_run "$out" viewer_trust_fuzz "$seconds" "$out/seeds/viewer_trust_fuzz" -max_len=16384
