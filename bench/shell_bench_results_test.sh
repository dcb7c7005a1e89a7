#!/bin/sh
# A root run of shell_bench runs the benchmarks again as the test user; its
# results must still reach a folder only root may write, where
# --benchmark_out= asked for them. Skips (77) unless root with the test user,
# and fails instead when CI is set.
bench=$1
if [ "$(id -u)" != 0 ] || ! id kivtest >/dev/null 2>&1; then
  echo "unavailable: needs root and the user kivtest"
  [ -n "${CI:-}" ] && exit 1
  exit 77
fi
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
chmod 700 "$dir"
if ! "$bench" --benchmark_filter=BM_KeystrokeToEcho --benchmark_out="$dir/results.json" >"$dir/log" 2>&1; then
  cat "$dir/log"
  exit 1
fi
if ! grep -q '"name": "BM_KeystrokeToEcho' "$dir/results.json" || ! grep -q '"median_ms"' "$dir/results.json"; then
  echo "no keystroke figures in the results:"
  cat "$dir/results.json" "$dir/log"
  exit 1
fi
