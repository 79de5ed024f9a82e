#!/usr/bin/env bash
# suite.sh USER CLONE: the whole suite as CI runs it, in USER's clone CLONE
# whose packages are installed: as USER, `make test` and then `make sanitize`
# (all but the tests labelled root), with no skip for want of a real part;
# then as root, in the same two builds, the tests labelled root, each run
# followed by its skip report. Run as root by .ci/run on the machine and by
# .ci/fresh/check.sh --suite in a fresh tree. Prints each step's time.
set -euo pipefail
user=$1 clone=$2
started=$(date +%s)
step() { echo "== suite: $* ($(( $(date +%s) - started )) s)"; }
as_user() {
  runuser -u "$user" -- env COMMANDS_HOST_REQUIRE_REAL_PARTS=1 "$@"
}
step "make test, not as root"
as_user make -C "$clone" test TEST_ARGS='-LE root'
step "make sanitize, not as root"
as_user make -C "$clone" sanitize TEST_ARGS='-LE root'

# root_tests PRESET BUILD: the tests labelled root in the user's build BUILD;
# ctest alone, with no configure, writes nothing there but its logs.
root_tests() {
  local status=0
  (cd "$clone" && COMMANDS_HOST_REQUIRE_REAL_PARTS=1 ctest --preset "$1" -L root --no-tests=error) ||
    status=$?
  (cd "$clone" && tools/skipped-tests.sh "$2")
  return "$status"
}
step "the tests that need root"
root_tests default build
root_tests sanitize build-sanitize
step "passed"
