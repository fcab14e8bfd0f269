#!/usr/bin/env bash
# Runs the dialog's end-to-end test whose device is pulled out in the middle of the update, once,
# and accepts either outcome the dialog may rightly have:
#   unplug-either-outcome.sh LOST -- EMULATOR ARGS...
#
# The dialog keeps an update across an unplug only when the removal notice reaches it before
# the next timer tick writes to the device; a write that fails first ends the update with
# "Error，Please try again!", as it must. The emulated node fails writes from the moment it is
# pulled out, while Wine's notice takes tens of milliseconds to arrive, so either may come
# first. Both are right:
# - the test passing: the update resumed and the emulator saw the image byte for byte;
# - LOST (the line by which the test reports the warning box where success was expected, a
#   fixed string) together with the emulator's verdict that the update was interrupted.
# Anything else fails, a success box without a byte-exact unit above all (the emulator's
# verdict fails the test then). The resume itself is shown deterministically by the cases
# whose removal comes before the next write.
set -uo pipefail
lost="$1"
shift
[ "${1:-}" = "--" ] && shift
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if [ "$status" -eq 0 ]; then
  echo "== the update resumed after the unplug and the unit got its image byte for byte"
  exit 0
fi
if grep -qF -- "$lost" "$log" && grep -q '^emulator verdict: interrupted after block' "$log"; then
  echo "== the write after the unplug came before the removal notice: the warning box and an" \
       "interrupted update, as the dialog must show it"
  exit 0
fi
exit "$status"
