#!/bin/sh
# Stands in for open in the reopen tests: keeps the bundle path it was given,
# byte for byte, in the test's HOME, written whole.
printf '%s' "$1" > "$HOME/opened.tmp" && mv "$HOME/opened.tmp" "$HOME/opened"
