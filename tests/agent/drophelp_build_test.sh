#!/bin/sh
# A Drophelp build folder keeps its group token to its owner: no file of the
# configured folder holds the relay string (CMakeCache.txt included), the
# generated header is 0600 in a 0700 folder and the folder itself is 0700,
# whatever the umask; a configure that does not give the string keeps the
# edition, and an empty string makes it the agent edition again.
# Usage: drophelp_build_test.sh CMAKE SOURCE_DIR
set -eu
cmake=$1 source=$2
work=$(mktemp -d /tmp/kiv-drophelp-build-XXXXXX)
trap 'rm -rf "$work"' EXIT
build=$work/build header=$work/build/src/agent/edition/drophelp_relay.h
token=tok-Zx81-build-private
relay="relay.example.net:4223#sha256:$(printf '%064d' 0)!$token"
umask 002

fail() { echo "FAIL: $*"; exit 1; }
configure() { "$cmake" -S "$source" -B "$build" -G Ninja "$@" > "$work/out" 2>&1 || { cat "$work/out"; fail "configure"; }; }
mode() { stat -c %a "$1"; }

# The agent edition's folder stays as the umask makes it: its tests run
# programs from it as another user.
configure
[ "$(mode "$build")" = 775 ] || fail "agent edition build folder mode $(mode "$build")"
grep -qF '= {0};' "$header" || { cat "$header"; fail "a plain configure is not the agent edition"; }
rm -rf "$build"

configure -DKIV_DROPHELP_RELAY="$relay"
if grep -rlF "$token" "$build" "$work/out"; then fail "the files above hold the relay string"; fi
[ "$(mode "$header")" = 600 ] || fail "header mode $(mode "$header")"
[ "$(mode "$(dirname "$header")")" = 700 ] || fail "edition folder mode $(mode "$(dirname "$header")")"
[ "$(mode "$build")" = 700 ] || fail "build folder mode $(mode "$build")"
bytes=$(printf %s "$relay" | od -An -v -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//; s/\([0-9a-f][0-9a-f]\)/0x\1,/g')
tr -s ' \n' ' ' < "$header" | grep -qF "{$bytes 0}" || { cat "$header"; fail "header lacks the string's bytes"; }
cp "$header" "$work/drophelp"

configure
cmp -s "$header" "$work/drophelp" || fail "a configure without the string changed the edition"
if grep -qF KIV_DROPHELP_RELAY "$build/CMakeCache.txt"; then fail "the cache names the string"; fi

configure -DKIV_DROPHELP_RELAY=
grep -qF '= {0};' "$header" || { cat "$header"; fail "an empty string left the Drophelp edition"; }
[ "$(mode "$header")" = 600 ] || fail "header mode $(mode "$header")"
echo PASS
