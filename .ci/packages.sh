#!/usr/bin/env bash
# packages.sh OUT: the Debian package of this commit for amd64, arm64 and
# armhf (the two cross-built, as a Raspberry Pi runs them), each built by
# `make package` in two clean clones and compared byte for byte
# (reproducible-package.sh: diffoscope's report where they differ), then
# checked (package-checks.sh), and copied to OUT/commands-host_ARCH.deb. Run
# by a user who is not root, in their own clone; the cross compilers come
# from `.ci/arm.sh setup`. Every architecture is tried; any failure fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
out=$1
[ "$(id -u)" -ne 0 ] || { echo "packages.sh: run it as a user who is not root" >&2; exit 2; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
native=$(dpkg --print-architecture)
failed=()
for arch in amd64 arm64 armhf; do
  started=$SECONDS
  echo "== the $arch package"
  deb=$out/commands-host_$arch.deb
  # The machine's own architecture is make package's default.
  make_arch=$arch
  [ "$arch" != "$native" ] || make_arch=
  if "$here/reproducible-package.sh" "$source_dir" "$make_arch" "$deb" &&
     "$here/package-checks.sh" "$deb" "$arch"; then
    echo "   $arch: built twice, the same, checked in $(( SECONDS - started )) s"
  else
    rm -f "$deb"
    failed+=("$arch")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "packages.sh: the package failed for ${failed[*]}" >&2
  exit 1
fi
