#!/usr/bin/env bash
# debian-tarball.sh VARIANT FILE: makes FILE, a Debian 12 tree packed by
# mmdebstrap, unless a FILE of less than a week is already there. VARIANT
# buildd: the tree sbuild builds in (build-essential, apt); autopkgtest: the
# testbed of autopkgtest's unshare runner (apt-utils and the package lists, to
# install the tests' Depends). The mirror is the machine's own.
set -euo pipefail
variant=$1 file=$2
if [ -n "$(find "$file" -maxdepth 0 -mtime -7 2>/dev/null)" ]; then
  exit 0
fi
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
case $variant in
  buildd) options=(--variant=buildd) ;;
  autopkgtest) options=(--variant=apt --include=apt-utils --skip=cleanup/apt/lists) ;;
  *) echo "debian-tarball: no such variant: $variant (buildd, autopkgtest)" >&2; exit 2 ;;
esac
mkdir -p "$(dirname "$file")"
mmdebstrap --quiet --format=tar "${options[@]}" --skip=output/mknod \
  bookworm "$file.new" "deb $mirror bookworm main"
mv "$file.new" "$file"
