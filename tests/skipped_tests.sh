#!/usr/bin/env bash
# skipped_tests.sh TOOL: tools/skipped-tests.sh over a ctest log of three
# skipped tests -- a script's reason, a gtest reason of many long lines, and
# the same script reason again -- must give each reason as one short line,
# with its count and its first test.
set -euo pipefail
tool=$1
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
mkdir -p "$build/Testing/Temporary"
long=$(printf 'x%.0s' $(seq 1 300))
{
  echo '1/3 Testing: Kernel.Script'
  echo 'Output:'
  echo 'Skipped: qemu-system-x86_64 is not installed (Debian package qemu-system-x86)'
  echo '<end of output>'
  echo '"Kernel.Script" end time: Dec 26 07:53 UTC'
  echo '2/3 Testing: Package.Namespace  # GetParam() = X'
  echo 'Output:'
  echo './tests/package_test.cpp:467: Skipped'
  echo "no mount namespace can be made here: $long"
  echo "unshare --mount sh -c '$long'"
  echo "exit 1: $long"
  echo '[  SKIPPED ] Package.Namespace (1 ms)'
  echo '<end of output>'
  echo '"Package.Namespace" end time: Dec 26 07:53 UTC'
  echo '3/3 Testing: Kernel.Again'
  echo 'Output:'
  echo 'Skipped: qemu-system-x86_64 is not installed (Debian package qemu-system-x86)'
  echo '<end of output>'
  echo '"Kernel.Again" end time: Dec 26 07:53 UTC'
} > "$build/Testing/Temporary/LastTest.log"
out=$("$tool" "$build")
echo "$out"
fail() { echo "FAILED: $*" >&2; exit 1; }
[ "$(echo "$out" | grep -c '^  [^ ]')" = 2 ] || fail "not two reasons"
echo "$out" | grep -qx '  qemu-system-x86_64 is not installed (Debian package qemu-system-x86)' ||
  fail "the script's reason"
echo "$out" | grep -qx '      2 test(s): Kernel.Script, ...' || fail "the count and the first test"
echo "$out" | grep -q '^  no mount namespace can be made here: x*\.\.\.$' || fail "the first line, cut"
while IFS= read -r line; do
  [ "${#line}" -le 170 ] || fail "a line of ${#line} characters"
done <<< "$out"
echo "every reason one line"
