#!/usr/bin/env bash
# skipped-tests.sh BUILD [ROOT_COMMAND]: after a ctest run in BUILD, prints
# each reason for which tests were skipped (a real part that could not be had:
# QEMU or its kernel, avrdude, picocom, root, ...), with how many tests it
# skipped and the first of them, from the JUnit file that ctest wrote
# (BUILD/Testing/junit.xml: the test presets' outputJUnitFile, or
# --output-junit); where tests were skipped for want of root, ROOT_COMMAND as
# the one that runs them. Prints nothing when no test was skipped. Every line
# fits 100 columns: a reason is the first line of the test's own, cut there;
# the whole of it stands in the JUnit file.
set -euo pipefail
junit=$1/Testing/junit.xml
root_command=${2:-}
[ -f "$junit" ] || exit 0
awk -v root_command="$root_command" '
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
    if (length(reason) > 98) reason = substr(reason, 1, 95) "..."
    if (reason ~ /^needs root/) rooted = 1
    if (!(reason in count)) { order[++reasons] = reason; first[reason] = name }
    count[reason]++; total++
    skipped = 0
  }
  END {
    if (total == 0) exit
    printf "\n%d test(s) skipped, for these reasons:\n", total
    for (i = 1; i <= reasons; i++) {
      r = order[i]
      line = sprintf("      %d test(s): %s%s", count[r], first[r], (count[r] > 1 ? ", ..." : ""))
      if (length(line) > 100) line = substr(line, 1, 97) "..."
      printf "  %s\n%s\n", r, line
    }
    if (rooted && root_command != "") printf "The tests that need root, as root in this build: %s\n", root_command
  }' "$junit"
