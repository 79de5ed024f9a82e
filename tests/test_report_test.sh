#!/usr/bin/env bash
# test_report_test.sh TOOL: tools/test-report.sh over a small ctest project of
# its own -- a test that passes, one that skips with its reason, one whose
# name holds a parameter's "# GetParam() = ..." and passes, and one that fails
# with a line of 250 characters in its output -- must show, in lines of at
# most 100 columns, the failed test with all of its output, no passed test by
# name, the counts, the skip reason and last the log, which holds ctest's
# whole output; and it must fail as ctest did.
set -euo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
long=$(printf 'y%.0s' $(seq 1 250))
cat > "$work/CMakeLists.txt" <<EOT
cmake_minimum_required(VERSION 3.25)
project(report NONE)
enable_testing()
add_test(NAME passes_quietly COMMAND true)
add_test(NAME "Table/Case.Holds/Esc  # GetParam() = Esc" COMMAND true)
add_test(NAME skips COMMAND sh -c "echo 'Skipped: no frobnicator here'; exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME fails_loudly COMMAND sh -c "echo the first line; echo $long; exit 1")
EOT
cat > "$work/CMakePresets.json" <<'EOT'
{ "version": 6,
  "configurePresets": [{ "name": "t", "binaryDir": "${sourceDir}/build" }],
  "testPresets": [{ "name": "t", "configurePreset": "t",
    "output": { "outputOnFailure": true, "outputJUnitFile": "Testing/junit.xml" } }] }
EOT
cd "$work"
cmake --preset t >/dev/null
status=0
out=$("$tool" t build 'sudo make test-root') || status=$?
echo "$out"
[ "$status" -ne 0 ] || fail "exit 0 with a test failed"
while IFS= read -r line; do
  [ "${#line}" -le 100 ] || fail "a line of ${#line} characters"
done <<< "$out"
echo "$out" | grep -q '^[0-9]/4 fails_loudly: Failed ' || fail "the failed test's line"
echo "$out" | grep -qx 'the first line' || fail "the failed test's output"
[ "$(echo "$out" | sed -n '/^the first line$/,/^$/p' | tr -cd y | wc -c)" = 250 ] ||
  fail "the long line, cut, is not all there"
echo "$out" | grep -q 'passes_quietly\|Table/Case' && fail "a passed test by name"
echo "$out" | grep -qx '75% tests passed, 1 tests failed out of 4' || fail "the counts"
echo "$out" | grep -qx '  no frobnicator here' || fail "the skip reason"
[ "$(echo "$out" | tail -1)" = "The whole of ctest's output: build/Testing/test.log" ] || fail "the last line"
grep -q 'Table/Case.Holds/Esc  # GetParam() = Esc .*Passed' build/Testing/test.log || fail "the log"
echo "the report fits, and holds what it must"
