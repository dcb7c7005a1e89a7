#!/bin/sh
# Builds the home group's fuzz targets with clang and runs each for a bounded
# time: the root and leaf checks, the group file and home-agent.json, each
# seeded by its target from the tests' certificate factory.
# Usage: run.sh BUILD_DIR [SECONDS_EACH]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?build directory}
seconds=${2:-30}
. "$here/../../../scripts/fuzz-lib.sh"
fuzz_libs "$out" base net homegroup
for target in trust_fuzz group_file_fuzz membership_fuzz; do
  fuzz_link "$out" $target "$here/$target.cc" homegroup net base
  fuzz_seed "$out" "$target"
done
fuzz_run "$out" trust_fuzz "$seconds" "$out/seeds/trust_fuzz" -max_len=16384
fuzz_run "$out" group_file_fuzz "$seconds" "$out/seeds/group_file_fuzz" -max_len=16384
fuzz_run "$out" membership_fuzz "$seconds" "$out/seeds/membership_fuzz" -max_len=16384
