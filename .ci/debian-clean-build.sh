#!/usr/bin/env bash
# debian-clean-build.sh RELEASE [WITHOUT]: builds this commit's source package
# (.dsc) and from it, with sbuild in unshare mode, the binary package in a
# fresh tree of Debian RELEASE (bookworm, trixie) holding build-essential and
# the Build-Depends alone; then RELEASE's own lintian, which sbuild installs
# and runs in that tree, on the .dsc and the .debs (--pedantic: an E: or W:
# fails). With WITHOUT, the Build-Depends line naming that package is dropped
# first, and the build must fail: the trial that the Build-Depends are all
# needed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$here/lib.sh"
release=${1:-} without=${2:-}
ci_release "$release"
arch=$(dpkg --print-architecture)

work=$(mktemp -d "${TMPDIR:-/tmp}/commands-host-clean-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
dsc=$(ci_source_package "$here/.." "$work" "$without")

if [ -n "$without" ]; then
  if ci_sbuild "$work" "$release" "$dsc" --no-run-lintian; then
    echo "without $without in Build-Depends the clean build on $release still succeeded" >&2
    exit 1
  fi
  echo "without $without in Build-Depends the clean build on $release failed, as it must:"
  ci_sbuild_failure "$work"
  exit 0
fi

# sbuild fails the build when lintian fails.
# shellcheck disable=SC2016 # perl's variable, for sbuild
echo '$lintian_require_success = 1;' > "$work/sbuild.conf"
status=0
SBUILD_CONFIG=$work/sbuild.conf ci_sbuild "$work" "$release" "$dsc" --run-lintian \
  --lintian-opts="--pedantic --display-info --fail-on error,warning" || status=$?
# lintian's version and report, from sbuild's log of the build.
log=$(ci_sbuild_log "$work")
grep -h '^Setting up lintian ' "$log" || true
sed -n '/^Running lintian/,/^+---/{/^+---/d;/^running with root/d;/^$/d;p}' "$log"
if [ "$status" -ne 0 ]; then
  ci_sbuild_failure "$work" >&2
  echo "sbuild on $release failed (status $status): the build or lintian" >&2
  exit 1
fi
debs=("$work"/commands-host_*_"$arch".deb)
echo "built in a clean $release tree, lintian clean: $(basename "$dsc") -> $(basename "${debs[0]}")"
