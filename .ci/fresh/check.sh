#!/usr/bin/env bash
# check.sh [SOURCE]: the board user's commands on a fresh machine. Builds a
# minimal Debian 12 tree with mmdebstrap (ca-certificates, git and make: what
# someone who has just cloned a repository has), gives it a bare clone of
# SOURCE's last commit (default: this repository) and runs inside.sh there as
# root: the commands install what they need from Debian as they go. The tree
# is made anew in SOURCE/build-fresh each time and removed afterwards;
# nothing is kept anywhere else.
#
# All of it runs in a mount and PID namespace of its own, so that whatever
# mmdebstrap and the tree mount, and every process started there, ends with
# it. The tree gets a /dev of its own (the device nodes mmdebstrap made, its
# own pseudo-terminals) and so no serial device: the program finds no board.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --in-namespace ]; then
  src=$(cd "${1:-$here/../..}" && pwd)
  work=$src/build-fresh
  [ "$(id -u)" -eq 0 ] || { echo "check.sh: needs root (mmdebstrap, mounts, chroot)" >&2; exit 1; }
  command -v mmdebstrap >/dev/null ||
    { echo "check.sh: mmdebstrap is missing (tools/deps.sh ci)" >&2; exit 1; }
  rm -rf --one-file-system "$work"
  mkdir -p "$work"
  status=0
  unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
    "$here/check.sh" --in-namespace "$src" "$work" || status=$?
  rm -rf --one-file-system "$work"
  exit "$status"
fi

src=$2 work=$3
tree=$work/tree
commit=$(git -C "$src" rev-parse HEAD)
if [ -n "$(git -C "$src" status --porcelain --untracked-files=no)" ]; then
  echo "note: $src has uncommitted changes; the tree gets commit $commit without them"
fi

# The machine's own Debian mirror, as its apt sources name it.
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $2 !~ /^\[/ {print $2; exit}' /etc/apt/sources.list)
[ -n "$mirror" ] || { echo "check.sh: no Debian mirror in /etc/apt" >&2; exit 1; }

started=$(date +%s)
echo "== a minimal Debian 12 tree"
mmdebstrap --quiet --variant=apt --include=ca-certificates,git,make bookworm "$tree" \
  "deb $mirror bookworm main"
git clone --quiet --bare --no-hardlinks "$src" "$tree/repo.git"
git -C "$tree/repo.git" update-ref HEAD "$commit"
cp "$here/inside.sh" "$tree/inside.sh"
echo "   made in $(( $(date +%s) - started )) s"

mount -t proc proc "$tree/proc"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$tree/dev/pts"
mount --bind "$tree/dev/pts/ptmx" "$tree/dev/ptmx"
mount -t tmpfs tmpfs "$tree/dev/shm"
mount -t tmpfs tmpfs "$tree/tmp"
status=0
chroot "$tree" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  TERM=xterm /bin/bash /inside.sh || status=$?
echo "== the whole check: $(( $(date +%s) - started )) s, status $status"
exit "$status"
