#!/usr/bin/env bash
# autopkgtest.sh DEB: autopkgtest runs the tests of debian/tests on DEB
# installed in a fresh Debian 12 testbed (its unshare runner, on a tarball of
# .ci/debian-tarball.sh), from an export of this commit's source tree; every
# test must run and pass (status 0: not 8, no test run, nor 2, one skipped).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
deb=$(realpath "$1")
tarball=${XDG_CACHE_HOME:-$HOME/.cache}/autopkgtest/bookworm-$(dpkg --print-architecture).tar
"$here/subordinate-ids.sh"
"$here/debian-tarball.sh" autopkgtest "$tarball"

work=$(mktemp -d "${TMPDIR:-/tmp}/commands-host-autopkgtest.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/source"
git -C "$source_dir" archive HEAD | tar -x -C "$work/source"
status=0
autopkgtest --output-dir "$work/out" "$deb" "$work/source/" -- unshare -t "$tarball" || status=$?
if [ "$status" -ne 0 ]; then
  echo "autopkgtest ended with status $status (2: a test skipped; 4: one failed;" \
       "8: none ran; 16, 20: no testbed)" >&2
  exit 1
fi
