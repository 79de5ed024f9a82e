#!/usr/bin/env bash
# debian-tarball.sh VARIANT FILE RELEASE: makes FILE, a tree of Debian RELEASE
# (bookworm, trixie) packed by mmdebstrap, unless a FILE of less than a week
# is already there. VARIANT buildd: the tree sbuild builds in
# (build-essential, apt); autopkgtest: the testbed of autopkgtest's unshare
# runner (apt-utils and the package lists, to install the tests' Depends).
# The mirror is the machine's own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$here/lib.sh"
variant=$1 file=$2 release=${3:-}
ci_release "$release"
if [ -n "$(find "$file" -maxdepth 0 -mtime -7 2>/dev/null)" ]; then
  exit 0
fi
case $variant in
  buildd) options=(--variant=buildd) ;;
  autopkgtest) options=(--variant=apt --include=apt-utils --skip=cleanup/apt/lists) ;;
  *) echo "debian-tarball: no such variant: $variant (buildd, autopkgtest)" >&2; exit 2 ;;
esac
mirror=$(ci_mirror)
mkdir -p "$(dirname "$file")"
started=$SECONDS
mmdebstrap --quiet --format=tar "${options[@]}" --skip=output/mknod \
  "$release" "$file.new" "deb $mirror $release main"
mv "$file.new" "$file"
echo "made the $release tree for $variant in $(( SECONDS - started )) s: $file"
