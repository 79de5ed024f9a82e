#!/usr/bin/env bash
# skipped-tests.sh BUILD: after a ctest run in BUILD, prints each reason for
# which tests were skipped (a real part that could not be had: QEMU or its
# kernel, avrdude, picocom, root, ...), with how many tests it skipped and the
# first of them, from the JUnit file that ctest wrote (BUILD/Testing/junit.xml:
# the test presets' outputJUnitFile, or --output-junit). Prints nothing when no
# test was skipped. A reason is one line: the first line of the test's own, at
# most 160 characters; the whole of it stands in the JUnit file.
set -euo pipefail
junit=$1/Testing/junit.xml
[ -f "$junit" ] || exit 0
awk '
  # The text of an XML element or attribute as the test wrote it.
  function unescape(s) {
    gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
    gsub(/&amp;/, "\\&", s)
    return s
  }
  /^[ \t]*<testcase / {
    name = $0; sub(/^.* name="/, "", name); sub(/".*/, "", name); name = unescape(name)
    sub(/  # GetParam.*/, "", name)
    skipped = 0; why = ""; out = 0; grab = 0; reason = ""; next
  }
  /^[ \t]*<skipped / {
    skipped = 1; why = $0; sub(/^.* message="/, "", why); sub(/".*/, "", why); why = unescape(why); next
  }
  /<system-out>/ { out = 1; sub(/^.*<system-out>/, "") }
  out {
    last = sub(/<\/system-out>.*$/, "")
    line = unescape($0)
    if (line ~ /^Skipped: /) { if (reason == "") reason = substr(line, 10) }   # a script (skip_or_fail.sh)
    else if (line ~ /: Skipped$/) { grab = 1 }                                 # gtest: the reason follows
    else if (grab && line ~ /^\[  SKIPPED \]/) { grab = 0 }
    else if (grab && line ~ /[^ \t]/ && reason == "") { reason = line }           # its first line only
    if (last) out = 0
    next
  }
  /^[ \t]*<\/testcase>/ && skipped {
    if (reason == "") reason = why       # what ctest says: a skip expression matched, ...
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
  }' "$junit"
