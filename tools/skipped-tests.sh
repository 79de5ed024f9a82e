#!/usr/bin/env bash
# skipped-tests.sh BUILD: after a ctest run in BUILD, prints each reason for
# which tests were skipped (a real part that could not be had: QEMU or its
# kernel, avrdude, picocom, root, ...), with how many tests it skipped and the
# first of them. Prints nothing when no test was skipped. A reason is one
# line: the first line of the test's own, at most 160 characters (the whole
# of it stands in BUILD/Testing/Temporary/LastTest.log).
set -euo pipefail
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Testing: / {
    name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); sub(/  # GetParam.*/, "", name)
    skipped = 0; grab = 0; reason = ""; next
  }
  /^Output:$/ { out = 1; next }
  /^<end of output>$/ { out = 0; next }
  out && /^Skipped: / { skipped = 1; reason = substr($0, 10); next }   # a script (skip_or_fail.sh)
  out && /: Skipped$/ { grab = 1; next }                                 # gtest: the reason follows
  out && grab && /^\[  SKIPPED \]/ { grab = 0; skipped = 1; next }
  out && grab && NF && reason == "" { reason = $0; next }                  # its first line only
  /^".*" end time: / && skipped {
    if (length(reason) > 160) reason = substr(reason, 1, 157) "..."
    if (!(reason in count)) { order[++reasons] = reason; first[reason] = name }
    count[reason]++; total++
    skipped = 0
  }
  END {
    if (total == 0) exit
    printf "\n%d test(s) skipped, for these reasons (CI, with COMMANDS_HOST_REQUIRE_REAL_PARTS=1, fails where a real part is missing):\n", total
    for (i = 1; i <= reasons; i++) {
      r = order[i]
      printf "  %s\n      %d test(s): %s%s\n", r, count[r], first[r], (count[r] > 1 ? ", ..." : "")
    }
  }' "$log"
