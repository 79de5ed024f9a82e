#!/usr/bin/env bash
# suite.sh USER CLONE: the whole suite as CI runs it, in USER's clone CLONE
# whose packages are installed: as USER, `make test` and then `make sanitize`
# (all but the tests labelled root), with no skip for want of a real part;
# then as root, in the same two builds, the tests labelled root (make
# test-root, make sanitize-root), each run followed by its skip report. Run
# as root by .ci/run on the machine and by .ci/fresh/check.sh --suite in a
# fresh tree. Prints each step's time.
set -euo pipefail
user=$1 clone=$2
started=$(date +%s)
step() { echo "== suite: $* ($(( $(date +%s) - started )) s)"; }
as_user() {
  runuser -u "$user" -- env COMMANDS_HOST_REQUIRE_REAL_PARTS=1 "$@"
}
# keep NAME BUILD: BUILD's whole ctest log and JUnit file, kept beside the
# clone as CLONE.NAME (a later run in the same build writes them again).
keep() {
  rm -rf "$clone.$1"
  if as_user cp -r "$clone/$2/Testing" "$clone.$1"; then
    echo "kept: $clone.$1/test.log and junit.xml"
  fi
}
step "make test, not as root"
status=0
as_user make -C "$clone" test TEST_ARGS='-LE root' || status=$?
keep make-test build
[ "$status" -eq 0 ] || exit "$status"
step "make sanitize, not as root"
status=0
as_user make -C "$clone" sanitize TEST_ARGS='-LE root' || status=$?
keep make-sanitize build-sanitize
[ "$status" -eq 0 ] || exit "$status"

# The tests labelled root, as the skip report tells the user to run them:
# in the user's builds, every file left there given back to the user.
step "the tests that need root"
make -C "$clone" test-root
make -C "$clone" sanitize-root
step "passed"
