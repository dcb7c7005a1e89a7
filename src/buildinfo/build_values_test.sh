#!/bin/sh
# The build's values follow the tree at each build: a new commit and a new
# edit change the header, an unchanged tree leaves it untouched.
# Usage: build_values_test.sh CMAKE SCRIPT TEMPLATE
set -eu
cmake=$1 script=$2 template=$3
work=$(mktemp -d /tmp/kiv-build-values-XXXXXX)
trap 'rm -rf "$work"' EXIT
repo=$work/repo out=$work/out/build_values.h
mkdir -p "$repo" "$work/out"
git -C "$repo" init -q
git -C "$repo" -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m one
echo a > "$repo/file" && git -C "$repo" add file

generate() {
  env -u SOURCE_DATE_EPOCH "$cmake" -DSOURCE_DIR="$repo" -DTEMPLATE="$template" -DOUTPUT="$out" \
    -DGIT_EXECUTABLE="$(command -v git)" -DKIV_VERSION= -DKIV_REVISION= -DKIV_MODIFIED= -P "$script"
}
fail() { echo "FAIL: $*"; cat "$out" 2>/dev/null; exit 1; }
has() { grep -qF "$1" "$out" || fail "header lacks $1"; }

git -C "$repo" -c user.name=t -c user.email=t@example.com commit -q -m two
generate
has "KIV_BUILD_VCS_REVISION \"$(git -C "$repo" rev-parse HEAD)\""
has 'KIV_BUILD_VCS_MODIFIED "false"'
grep -q 'KIV_BUILD_TIME "[0-9-]*T[0-9:]*Z"' "$out" || fail "no build time"

first=$(stat -c %y "$out")
sleep 1.1
generate
[ "$(stat -c %y "$out")" = "$first" ] || fail "an unchanged tree rewrote the header"

echo b > "$repo/file" && git -C "$repo" -c user.name=t -c user.email=t@example.com commit -q -am three
generate
has "KIV_BUILD_VCS_REVISION \"$(git -C "$repo" rev-parse HEAD)\""

echo c > "$repo/file"
generate
has 'KIV_BUILD_VCS_MODIFIED "true"'
edited=$(stat -c %y "$out")
sleep 1.1
echo d > "$repo/file"
generate
[ "$(stat -c %y "$out")" != "$edited" ] || fail "a new edit kept the old header"
echo PASS
