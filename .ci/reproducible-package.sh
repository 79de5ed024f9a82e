#!/usr/bin/env bash
# reproducible-package.sh SOURCE [ARCH [COPY]]: clones SOURCE's last commit
# twice, into two directories of different names and depths, runs `make
# package` (with ARCH=ARCH for another architecture) in each as its first
# command, and compares the two .deb files byte for byte (debhelper's
# reproducible defaults, SOURCE_DATE_EPOCH from debian/changelog). Where they
# differ it shows diffoscope's report of the difference. Then it checks that
# the changelog's every entry is signed by the package's Maintainer. The
# first .deb is copied to COPY when it is given.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$here/lib.sh"
src=$1 arch=${2:-} copy=${3:-}

for tool in git:git make:make dpkg-buildpackage:dpkg-dev dpkg-deb:dpkg cmp:diffutils \
            tar:tar gzip:gzip diffoscope:diffoscope-minimal; do
  command -v "${tool%%:*}" >/dev/null ||
    { echo "${tool%%:*} is not installed (Debian package ${tool#*:})" >&2; exit 1; }
done
ci_commit "$src" > /dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/commands-host-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
clones=("$work/one" "$work/another/place/commands-host")

# build CLONE: the package of CLONE in CLONE/build (CLONE/build-ARCH); the
# log in CLONE.log. The make that may have started this passes nothing on.
build() {
  local clone=$1
  mkdir -p "$(dirname "$clone")"
  {
    ci_clone "$src" "$clone" &&
      env -u SOURCE_DATE_EPOCH -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
        make -C "$clone" package JOBS="$(nproc)" ${arch:+ARCH="$arch"}
  } > "$clone.log" 2>&1 || {
    echo "building the package in $clone failed:" >&2
    tail -n 40 "$clone.log" >&2
    exit 1
  }
}
for clone in "${clones[@]}"; do
  build "$clone"
  # Nothing but the build folder: debhelper's files stay in its copy.
  left=$(git -C "$clone" status --porcelain --ignored | grep -vxE '!! build(-[a-z0-9]+)?/' || true)
  [ -z "$left" ] || { echo "make package left files in the clone $clone:" >&2; echo "$left" >&2; exit 1; }
done

debs=()
for clone in "${clones[@]}"; do
  out=$clone/build${arch:+-$arch}
  found=("$out"/commands-host_*.deb)
  if [ ${#found[@]} -ne 1 ] || [ ! -f "${found[0]}" ]; then
    echo "not one commands-host_*.deb in $out: ${found[*]}" >&2
    exit 1
  fi
  debs+=("${found[0]}")
done
a=${debs[0]} b=${debs[1]}
[ -z "$copy" ] || cp "$a" "$copy"

# Each changelog entry signed " -- Name <address>  date" by the Maintainer of
# the control file: debian/changelog and debian/control are kept by hand.
maintainer=$(dpkg-deb --field "$a" Maintainer)
signatures=$(dpkg-deb --fsys-tarfile "$a" | tar -xO ./usr/share/doc/commands-host/changelog.gz |
             gzip -dc | grep '^ -- ' || true)
faults=()
[ -n "$signatures" ] || faults+=("the changelog has no signature line")
while IFS= read -r line; do
  [[ -z $line || $line == " -- $maintainer  "?* ]] ||
    faults+=("a changelog entry is not signed by \"$maintainer\": \"$line\"")
done <<<"$signatures"
if [ ${#faults[@]} -gt 0 ]; then
  echo "the package of the clean clone ${clones[0]} has:"
  printf '  %s\n' "${faults[@]}"
  exit 1
fi

if cmp -s "$a" "$b"; then
  echo "identical: $(basename "$a") from $(dirname "${clones[0]}") and $(dirname "${clones[1]}")," \
       "$(stat -c %s "$a") bytes, sha256 $(sha256sum < "$a" | cut -d' ' -f1);" \
       "the changelog signed by $maintainer"
  exit 0
fi

echo "the two packages differ, from $(dirname "${clones[0]}") and $(dirname "${clones[1]}"):"
diffoscope --no-progress --text-color=never "$a" "$b" || true
exit 1
