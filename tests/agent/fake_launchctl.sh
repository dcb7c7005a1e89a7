#!/bin/sh
# Stands in for launchctl in the hand-over tests: records its arguments in
# the test's HOME and ends with the status the test asks for.
echo "$@" >> "$HOME/launchctl.log"
exit "${KIV_TEST_LAUNCHCTL_STATUS:-0}"
