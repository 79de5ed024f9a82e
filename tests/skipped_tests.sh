#!/usr/bin/env bash
# skipped_tests.sh TOOL: tools/skipped-tests.sh over a ctest JUnit file of
# four skipped tests -- a script's reason, a gtest reason of many long lines,
# the same script reason again, one that needs root -- beside a test that
# passed and one that failed, must give each reason as one line of at most 100
# columns, as the test wrote it (no XML escapes left), with its count and its
# first test, and once the command that runs the tests that need root.
set -euo pipefail
tool=$1
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
mkdir -p "$build/Testing"
long=$(printf 'x%.0s' $(seq 1 300))
script_reason='qemu-system-x86_64 is not installed (Debian package qemu-system-x86 &amp; its &lt;kernel&gt;)'
# As ctest writes it: one testcase each, the test's output in system-out.
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<testsuite name="commands-host" tests="5" failures="1" disabled="0" skipped="3" hostname="" time="1" timestamp="2026-12-26T07:53:00" >'
  echo '	<testcase name="Kernel.Script" classname="Kernel.Script" time="0.1" status="notrun">'
  echo '		<skipped message="SKIP_RETURN_CODE=77"/>'
  echo "		<system-out>Skipped: $script_reason"
  echo '</system-out>'
  echo '	</testcase>'
  echo '	<testcase name="Pass.Along" classname="Pass.Along" time="0.1" status="run">'
  echo '		<system-out>Skipped: not a reason, the test passed'
  echo '</system-out>'
  echo '	</testcase>'
  echo '	<testcase name="Package.Namespace" classname="Package.Namespace" time="0.1" status="notrun">'
  echo '		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>'
  echo '		<system-out>Running main() from ./googletest/src/gtest_main.cc'
  echo '[ RUN      ] Package.Namespace'
  echo './tests/package_test.cpp:467: Skipped'
  echo "no mount namespace can be made here: $long"
  echo "unshare --mount sh -c &apos;$long&apos;"
  echo "exit 1: $long"
  echo '[  SKIPPED ] Package.Namespace (1 ms)'
  echo '</system-out>'
  echo '	</testcase>'
  echo '	<testcase name="Fail.Loudly" classname="Fail.Loudly" time="0.1" status="fail">'
  echo '		<failure message=""/>'
  echo '		<system-out>./tests/fail_test.cpp:1: Skipped'
  echo 'not a reason, the test failed'
  echo '</system-out>'
  echo '	</testcase>'
  echo '	<testcase name="Kernel.Again" classname="Kernel.Again" time="0.1" status="notrun">'
  echo '		<skipped message="SKIP_RETURN_CODE=77"/>'
  echo "		<system-out>Skipped: $script_reason</system-out>"
  echo '	</testcase>'
  echo "	<testcase name=\"Lock.OtherUserAsRoot/$long\" classname=\"Lock\" time=\"0.1\" status=\"notrun\">"
  echo '		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>'
  echo '		<system-out>./tests/lock_test.cpp:12: Skipped'
  echo 'needs root, to run a program as another user'
  echo '[  SKIPPED ] Lock.OtherUserAsRoot (1 ms)'
  echo '</system-out>'
  echo '	</testcase>'
  echo '</testsuite>'
} > "$build/Testing/junit.xml"
out=$("$tool" "$build" 'sudo make test-root')
echo "$out"
fail() { echo "FAILED: $*" >&2; exit 1; }
[ "$(echo "$out" | grep -c '^  [^ ]')" = 3 ] || fail "not three reasons"
echo "$out" | grep -q '^4 test(s) skipped' || fail "not four skipped tests"
echo "$out" | grep -qxF '  qemu-system-x86_64 is not installed (Debian package qemu-system-x86 & its <kernel>)' ||
  fail "the script's reason"
echo "$out" | grep -qx '      2 test(s): Kernel.Script, ...' || fail "the count and the first test"
echo "$out" | grep -q '^  no mount namespace can be made here: x*\.\.\.$' || fail "the first line, cut"
echo "$out" | grep -qx '      1 test(s): Package.Namespace' || fail "the gtest's name"
echo "$out" | grep -qx '  needs root, to run a program as another user' || fail "the root reason"
[ "$(echo "$out" | grep -c 'sudo make test-root$')" = 1 ] || fail "not one root command"
echo "$out" | grep -q '^      1 test(s): Lock\.OtherUserAsRoot/x*\.\.\.$' || fail "the long name, cut"
"$tool" "$build" | grep -q 'sudo' && fail "a root command where none was given"
while IFS= read -r line; do
  [ "${#line}" -le 100 ] || fail "a line of ${#line} characters"
done <<< "$out"
echo "every reason one line"
