#!/usr/bin/env bash
# binnmu.sh RELEASE: the rebuild Debian makes of a package with no change to
# its source (a binNMU, as each library transition brings): sbuild, in a
# fresh tree of Debian RELEASE (bookworm, trixie), puts a binary-only entry of
# version +b1 at the top of the changelog of this commit's source package
# and builds it; then autopkgtest.sh tests the rebuilt package in a RELEASE
# testbed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$here/lib.sh"
release=${1:-}
ci_release "$release"
arch=$(dpkg --print-architecture)

work=$(mktemp -d "${TMPDIR:-/tmp}/commands-host-binnmu.XXXXXX")
trap 'rm -rf "$work"' EXIT
dsc=$(ci_source_package "$here/.." "$work")
maintainer=$(sed -n 's/^Maintainer: //p' "$work/commands-host/debian/control")
status=0
ci_sbuild "$work" "$release" "$dsc" --no-run-lintian --binNMU=1 \
  --make-binNMU="Rebuild against $release's libraries." --maintainer="$maintainer" || status=$?
if [ "$status" -ne 0 ]; then
  ci_sbuild_failure "$work" >&2
  echo "the binNMU on $release failed (status $status)" >&2
  exit 1
fi
debs=("$work"/commands-host_*+b1_"$arch".deb)
[ -f "${debs[0]}" ] || { echo "no binNMU package (+b1) in $work: $(ls "$work")" >&2; exit 1; }
echo "binNMU built on $release: $(basename "${debs[0]}")"
"$here/autopkgtest.sh" "${debs[0]}" "$release"
