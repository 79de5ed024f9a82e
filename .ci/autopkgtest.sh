#!/usr/bin/env bash
# autopkgtest.sh DEB RELEASE: autopkgtest runs the tests of debian/tests on
# DEB installed in a fresh testbed of Debian RELEASE (bookworm, trixie; its
# unshare runner, on a tarball of .ci/debian-tarball.sh), from an export of
# this commit's source tree; every test must run and pass (status 0: not 8,
# no test run, nor 2, one skipped).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$here/lib.sh"
deb=$(realpath "$1") release=${2:-}
ci_release "$release"
"$here/subordinate-ids.sh"
tarball=$(ci_tarball autopkgtest "$release")

work=$(mktemp -d "${TMPDIR:-/tmp}/commands-host-autopkgtest.XXXXXX")
trap 'rm -rf "$work"' EXIT
ci_export "$here/.." "$work/source"
status=0
autopkgtest --output-dir "$work/out" "$deb" "$work/source/" -- unshare -t "$tarball" || status=$?
if [ "$status" -ne 0 ]; then
  echo "autopkgtest on $release ended with status $status (2: a test skipped; 4: one failed;" \
       "8: none ran; 16, 20: no testbed)" >&2
  exit 1
fi
echo "autopkgtest on $release: commands-host $(dpkg-deb -f "$deb" Version), all tests passed"
