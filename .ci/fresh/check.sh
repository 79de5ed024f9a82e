#!/usr/bin/env bash
# check.sh [SOURCE]: the board user's commands on a fresh machine. Builds a
# minimal Debian 12 tree with mmdebstrap (ca-certificates, git, make and sudo:
# what someone who has just cloned a repository has; no package lists), and a
# copy of it; gives each a bare clone of SOURCE's last commit (default: this
# repository), then runs at once inside.sh in the one (root's commands) and
# user.sh in the other (a user's with sudo, as the README writes them): the
# commands install what they need from Debian as they go. Both paths must have
# installed the same packages for the program. The trees are made anew in
# SOURCE/build-fresh each time and removed afterwards; nothing is kept
# anywhere else.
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
echo "== two minimal Debian 12 trees"
mmdebstrap --quiet --variant=apt --include=ca-certificates,git,make,sudo bookworm "$tree" \
  "deb $mirror bookworm main"
cp -a "$tree" "$work/user-tree"
for dir in "$tree" "$work/user-tree"; do
  git clone --quiet --bare --no-hardlinks "$src" "$dir/repo.git"
  git -C "$dir/repo.git" update-ref HEAD "$commit"
  cp "$here/lib.sh" "$here/inside.sh" "$here/user.sh" "$dir/"
  mount -t proc proc "$dir/proc"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$dir/dev/pts"
  mount --bind "$dir/dev/pts/ptmx" "$dir/dev/ptmx"
  mount -t tmpfs tmpfs "$dir/dev/shm"
  mount -t tmpfs tmpfs "$dir/tmp"
done
echo "   made in $(( $(date +%s) - started )) s"

# run DIR SCRIPT: SCRIPT in the tree at DIR, its output in DIR.out.
run() {
  chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    TERM=xterm /bin/bash "/$2" > "$1.out" 2>&1
}
echo "== root's commands (inside.sh) and a user's with sudo (user.sh), at once"
root_status=0 user_status=0
run "$tree" inside.sh & root_pid=$!
run "$work/user-tree" user.sh & user_pid=$!
wait "$root_pid" || root_status=$?
wait "$user_pid" || user_status=$?
echo "== root's commands: status $root_status"
cat "$tree.out"
echo "== a user's commands with sudo: status $user_status"
cat "$work/user-tree.out"
status=$(( root_status || user_status ))

if [ "$status" -eq 0 ]; then
  echo "== the packages for the program, root's path and the user's"
  if cmp -s "$tree/logs/build.set" "$work/user-tree/logs/build.set"; then
    echo "   the same $(wc -l < "$tree/logs/build.set") packages"
  else
    echo "FAILED: the two paths installed different packages (< root's, > the user's):"
    diff "$tree/logs/build.set" "$work/user-tree/logs/build.set" || true
    status=1
  fi
fi
echo "== the whole check: $(( $(date +%s) - started )) s, status $status"
exit "$status"
