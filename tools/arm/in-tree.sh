#!/usr/bin/env bash
# in-tree.sh TREE COMMAND [ARG...]: runs COMMAND as root inside the Debian
# tree TREE (make-tree.sh) as a chroot, in a mount namespace of its own, with
# the source tree (and so the build trees under it) and its git history at
# their own paths, the
# machine's /dev, /proc and /sys, and a fresh /tmp. A tree of another
# architecture runs under qemu-user through binfmt_misc. Nothing stays
# mounted afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
tree=$(cd "$1" && pwd)
shift
# A work tree of another clone (git worktree) keeps its history there.
git_dir=$(cd "$source_dir" && cd "$(git rev-parse --git-common-dir 2>/dev/null || echo .git)" && pwd)
case $git_dir in "$source_dir"/*) git_dir="" ;; esac
# (The script in quotes is the inner sh's: its variables expand there.)
# shellcheck disable=SC2016
exec unshare --mount --propagation private -- /bin/sh -euc '
  tree=$1 source_dir=$2 git_dir=$3
  shift 3
  # The tree a mount point of its own: in a bare chroot directory no test
  # could make a mount namespace of its own.
  mount --bind "$tree" "$tree"
  mount --rbind /dev "$tree/dev"
  mount -t proc proc "$tree/proc"
  mount --rbind /sys "$tree/sys"
  mount -t tmpfs tmpfs "$tree/tmp"
  # After the fresh /tmp: a source tree under /tmp gets its mount point there.
  mkdir -p "$tree$source_dir"
  [ -z "$git_dir" ] || mkdir -p "$tree$git_dir"
  mount --bind "$source_dir" "$tree$source_dir"
  [ -z "$git_dir" ] || mount --bind "$git_dir" "$tree$git_dir"
  cd "$tree$source_dir"
  exec chroot "$tree" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TMPDIR=/tmp \
    LANG=C.UTF-8 ${COMMANDS_HOST_REQUIRE_REAL_PARTS:+COMMANDS_HOST_REQUIRE_REAL_PARTS=$COMMANDS_HOST_REQUIRE_REAL_PARTS} \
    /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$source_dir" "$@"
' in-tree "$tree" "$source_dir" "$git_dir" "$@"
