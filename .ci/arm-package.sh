#!/usr/bin/env bash
# arm-package.sh ARCH: `make package ARCH=ARCH` (arm64, armhf) cross-built and
# compared from two clean clones (reproducible-package.sh); then the package
# checked (package-checks.sh): its Architecture field, the machine of its
# program, lintian, and the marks of Debian's hardening in the program.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
arch=$1
case $arch in
  arm64 | armhf) ;;
  *) echo "arm-package: no such architecture here: $arch (arm64, armhf)" >&2; exit 2 ;;
esac
work=$(mktemp -d "${TMPDIR:-/tmp}/commands-host-$arch.XXXXXX")
trap 'rm -rf "$work"' EXIT
deb=$work/commands-host_$arch.deb
"$here/reproducible-package.sh" "$source_dir" "$arch" "$deb"
"$here/package-checks.sh" "$deb" "$arch"
