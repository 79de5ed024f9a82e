#!/usr/bin/env bash
# reproducible_package.sh SOURCE: clones SOURCE's last commit twice, into two
# directories of different names and depths, builds the Debian package in
# each as `make package` does (SOURCE_DATE_EPOCH unset: the commit's time
# stands in) and compares the two .deb files byte for byte. Where they
# differ it prints cmp's first differing byte, the archive members that
# differ and, inside those, the entries and files that differ.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/harness/skip_or_fail.sh"
src=$1

for tool in git:git cmake:cmake cpack:cmake dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev ar:binutils \
            cmp:diffutils tar:tar; do
  command -v "${tool%%:*}" >/dev/null ||
    skip_or_fail "${tool%%:*} is not installed (Debian package ${tool#*:}): no package can be built"
done
commit=$(git -C "$src" rev-parse HEAD 2>/dev/null) ||
  skip_or_fail "$src is not a git clone: there is no commit to build twice"
if [ -n "$(git -C "$src" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  echo "note: $src has uncommitted changes; the clones hold commit $commit without them"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/commands-host-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
clones=("$work/one" "$work/another/place/commands-host")

# build CLONE: the package of CLONE in CLONE/out; the log in CLONE.log.
build() {
  local clone=$1
  mkdir -p "$(dirname "$clone")"
  {
    git clone -q --no-hardlinks "$src" "$clone" &&
      git -C "$clone" checkout -q --detach "$commit" &&
      (cd "$clone" && cmake --preset default -DCOMMANDS_HOST_TESTS=OFF) &&
      cmake --build "$clone/build" -j "$(nproc)" --target commands-host doc-files &&
      (cd "$clone/build" && env -u SOURCE_DATE_EPOCH cpack -G DEB -B "$clone/out")
  } > "$clone.log" 2>&1 || {
    echo "building the package in $clone failed:" >&2
    tail -n 40 "$clone.log" >&2
    exit 1
  }
}
for clone in "${clones[@]}"; do
  build "$clone"
done

debs=()
for clone in "${clones[@]}"; do
  deb=$(find "$clone/out" -maxdepth 1 -name '*.deb' -print -quit)
  [ -n "$deb" ] || { echo "no .deb in $clone/out" >&2; exit 1; }
  debs+=("$deb")
done
a=${debs[0]} b=${debs[1]}
if cmp -s "$a" "$b"; then
  echo "identical: $(basename "$a") from $(dirname "${clones[0]}") and $(dirname "${clones[1]}")," \
       "$(stat -c %s "$a") bytes, sha256 $(sha256sum < "$a" | cut -d' ' -f1)"
  exit 0
fi

echo "the two packages differ:"
cmp "$a" "$b" || true
mkdir "$work/a" "$work/b"
(cd "$work/a" && ar x "$a")
(cd "$work/b" && ar x "$b")
diff <(ar tv "$a") <(ar tv "$b") || true
for member in $(ar t "$a"); do
  cmp -s "$work/a/$member" "$work/b/$member" && continue
  echo "member $member differs"
  case $member in
    *.tar*)
      diff <(tar -tvf "$work/a/$member" --full-time) <(tar -tvf "$work/b/$member" --full-time) || true
      mkdir "$work/a/${member}.d" "$work/b/${member}.d"
      tar -xf "$work/a/$member" -C "$work/a/${member}.d"
      tar -xf "$work/b/$member" -C "$work/b/${member}.d"
      diff -r "$work/a/${member}.d" "$work/b/${member}.d" || true ;;
  esac
done
exit 1
