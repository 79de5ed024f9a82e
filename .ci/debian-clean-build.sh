#!/usr/bin/env bash
# debian-clean-build.sh [WITHOUT]: builds this commit's source package (.dsc)
# and from it, with sbuild in unshare mode, the binary package in a fresh
# Debian 12 tree holding build-essential and the Build-Depends alone; then
# lintian on the .dsc and the .deb (an E: or W: fails). With WITHOUT, the
# Build-Depends line naming that package is dropped first, and the build
# must fail: the trial that the Build-Depends are all needed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
without=${1:-}
arch=$(dpkg --print-architecture)
# sbuild finds its tree there by this name.
tarball=${XDG_CACHE_HOME:-$HOME/.cache}/sbuild/bookworm-$arch.tar
"$here/subordinate-ids.sh"
"$here/debian-tarball.sh" buildd "$tarball"

work=$(mktemp -d "${TMPDIR:-/tmp}/commands-host-clean-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/commands-host"
git -C "$source_dir" archive HEAD | tar -x -C "$work/commands-host"
if [ -n "$without" ]; then
  control=$work/commands-host/debian/control
  grep -Eq "^( |Build-Depends:).*\\b$without\\b" "$control" ||
    { echo "debian/control has no Build-Depends line naming $without" >&2; exit 2; }
  sed -Ei "/^ +$without\\b/d; s/^(Build-Depends:).*\\b$without\\b[^,]*,?/\\1/" "$control"
fi
(cd "$work" && dpkg-source --build commands-host > /dev/null)
dsc=$(echo "$work"/commands-host_*.dsc)

status=0
(cd "$work" && sbuild --chroot-mode=unshare --dist=bookworm --no-run-lintian --no-run-autopkgtest \
   --no-source-only-changes --build-dir="$work" "$dsc" > "$work/sbuild.log" 2>&1) || status=$?
if [ -n "$without" ]; then
  if [ "$status" -eq 0 ]; then
    echo "without $without in Build-Depends the clean build still succeeded" >&2
    exit 1
  fi
  echo "without $without in Build-Depends the clean build failed, as it must:"
  # sbuild's log of the build itself (PACKAGE_VERSION_ARCH-TIME.build).
  grep -hE ': error: |\*\*\*' "$work"/*.build | cut -c 1-160 | head -n 6 ||
    tail -n 20 "$work/sbuild.log"
  exit 0
fi
if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/sbuild.log" >&2
  echo "sbuild failed (status $status)" >&2
  exit 1
fi
debs=("$work"/commands-host_*_"$arch".deb)
echo "built in a clean tree: $(basename "$dsc") -> $(basename "${debs[0]}")"
lintian --pedantic --display-info --fail-on error,warning "$dsc" "${debs[0]}"
