#!/usr/bin/env bash
# check.sh [--suite] RELEASE [SOURCE]: the board user's commands on a fresh
# machine of Debian RELEASE (bookworm: Debian 12; trixie: Debian 13). Builds a
# minimal tree with mmdebstrap (ca-certificates, git, make, sudo, passwd and mount:
# what someone who has just cloned a repository has; no package lists), and a
# copy of it; gives each a bare clone of SOURCE's last commit (default: this
# repository), then runs at once inside.sh in the one (root's commands) and
# user.sh in the other (a user's with sudo, as the README writes them): the
# commands install what they need from Debian as they go. Both paths must have
# installed the same packages for the demo, and the figures they measured
# (make demo's packages, download and time to the menu; make test's packages
# and download) must be within 10 % of those the README gives for RELEASE.
# With --suite, the user's tree then runs the whole suite as CI does
# (.ci/suite.sh: the user's `make test` and `make sanitize` with no skip for
# want of a real part, then the tests that need root, as root). The trees are
# made anew in SOURCE/build-fresh-RELEASE each time and removed afterwards;
# nothing is kept anywhere else.
#
# All of it runs in a mount and PID namespace of its own, so that whatever
# mmdebstrap and the tree mount, and every process started there, ends with
# it. Each tree is a mount point of its own (bound onto itself), so that the
# tests can make mount namespaces inside it (the suite runs with the tree as
# its namespace's root, which a test that is not root's needs). It gets a /dev of its own (the
# device nodes mmdebstrap made, its own pseudo-terminals, /dev/kvm when the
# machine has it) and so no serial device: the program finds no board.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The tolerance of the README's figures, in percent.
tolerance=10

# The mirror, the commit and its bare clones: the .ci scripts' own helpers.
# shellcheck source=.ci/lib.sh
source "$here/../lib.sh"

if [ "${1:-}" != --in-namespace ]; then
  suite=
  [ "${1:-}" != --suite ] || { suite=--suite; shift; }
  release=${1:-}
  case $release in
    bookworm | trixie) ;;
    *) echo "usage: check.sh [--suite] bookworm|trixie [SOURCE]" >&2; exit 2 ;;
  esac
  src=$(cd "${2:-$here/../..}" && pwd)
  work=$src/build-fresh-$release
  [ "$(id -u)" -eq 0 ] || { echo "check.sh: needs root (mmdebstrap, mounts, chroot)" >&2; exit 1; }
  command -v mmdebstrap >/dev/null ||
    { echo "check.sh: mmdebstrap is missing (tools/deps.sh ci)" >&2; exit 1; }
  rm -rf --one-file-system "$work"
  mkdir -p "$work"
  status=0
  unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
    "$here/check.sh" --in-namespace "$release" "$src" "$work" "$suite" || status=$?
  rm -rf --one-file-system "$work"
  exit "$status"
fi

release=$2 src=$3 work=$4 suite=$5
case $release in bookworm) name="Debian 12" ;; trixie) name="Debian 13" ;; esac
tree=$work/tree
commit=$(ci_commit "$src")
mirror=$(ci_mirror)

started=$(date +%s)
echo "== two minimal $name trees"
mmdebstrap --quiet --variant=apt --include=ca-certificates,git,make,sudo,passwd,mount "$release" "$tree" \
  "deb $mirror $release main"
cp -a "$tree" "$work/user-tree"
for dir in "$tree" "$work/user-tree"; do
  mount --bind "$dir" "$dir"
  ci_clone_bare "$src" "$dir/repo.git"
  cp "$here/lib.sh" "$here/inside.sh" "$here/user.sh" "$here/../suite.sh" "$dir/"
  mount -t proc proc "$dir/proc"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$dir/dev/pts"
  mount --bind "$dir/dev/pts/ptmx" "$dir/dev/ptmx"
  mount -t tmpfs tmpfs "$dir/dev/shm"
  mount -t tmpfs tmpfs "$dir/tmp"
  if [ -c /dev/kvm ]; then
    touch "$dir/dev/kvm"
    mount --bind /dev/kvm "$dir/dev/kvm"
  fi
done
echo "   made in $(( $(date +%s) - started )) s"

# run DIR SCRIPT: SCRIPT in the tree at DIR, its output in DIR.SCRIPT.out.
run() {
  chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    TERM=xterm /bin/bash "/$2" > "$1.$2.out" 2>&1
}
echo "== root's commands (inside.sh) and a user's with sudo (user.sh), at once"
root_status=0 user_status=0
run "$tree" inside.sh & root_pid=$!
run "$work/user-tree" user.sh & user_pid=$!
wait "$root_pid" || root_status=$?
wait "$user_pid" || user_status=$?
echo "== root's commands: status $root_status"
cat "$tree.inside.sh.out"
echo "== a user's commands with sudo: status $user_status"
cat "$work/user-tree.user.sh.out"
status=$(( root_status || user_status ))

if [ "$status" -eq 0 ]; then
  echo "== the packages for the demo, root's path and the user's"
  if cmp -s "$tree/logs/demo.set" "$work/user-tree/logs/demo.set"; then
    echo "   the same $(wc -l < "$tree/logs/demo.set") packages"
  else
    echo "FAILED: the two paths installed different packages (< root's, > the user's):"
    diff "$tree/logs/demo.set" "$work/user-tree/logs/demo.set" || true
    status=1
  fi

  echo "== the README's figures for $name, and those measured here (at most $tolerance % off)"
  # The README's table of figures: its header "On a fresh machine" names the
  # releases; its rows are make demo's packages and download (N packages, N
  # MB), the time to its menu (N s), and make test's packages and download.
  readme=$(git -C "$src" show "$commit:README.md")
  # column NAME ROW: the numbers in ROW's cell under NAME, one a line.
  column() {
    awk -F '|' -v name="$1" -v row="$2" '
      /^$/ { col = 0 }
      /^\| *On a fresh machine *\|/ { for (i = 2; i < NF; i++) if ($i ~ "^ *" name " *$") col = i }
      col && index($2, row) { s = $col; while (match(s, /[0-9]+(\.[0-9]+)?/)) {
        print substr(s, RSTART, RLENGTH); s = substr(s, RSTART + RLENGTH) } }' <<< "$readme"
  }
  mapfile -t demo < <(column "$name" 'make demo')
  mapfile -t menu < <(column "$name" 'its menu')
  mapfile -t tests < <(column "$name" 'make test')
  read -r _ demo_packages demo_mb menu_seconds < <(grep '^demo ' "$tree/logs/figures") || true
  read -r _ test_packages test_mb < <(grep '^test ' "$work/user-tree/logs/figures") || true
  # compare WHAT README MEASURED UNIT [at-most]: one figure; clears status
  # when off either way, or with at-most only when over (a time: a machine
  # faster than the README's keeps its word).
  compare() {
    local verdict
    verdict=$(awk -v r="$2" -v m="$3" -v t="$tolerance" -v one="${5:-}" 'BEGIN {
      if (r == "" || m == "") { print "missing"; exit }
      d = (m - r) / r * 100
      printf "%+.0f %%%s", d, (d > t || (one == "" && d < -t)) ? " OFF" : "" }')
    printf '   %-22s README %5s %-2s  measured %6s %-2s  %s\n' "$1" "${2:-?}" "$4" "${3:-?}" "$4" \
      "$verdict"
    case $verdict in *OFF | missing) status=1 ;; esac
  }
  compare "make demo: packages" "${demo[0]:-}" "$demo_packages" ""
  compare "make demo: download" "${demo[1]:-}" "$demo_mb" MB
  compare "make demo: the menu" "${menu[0]:-}" "$menu_seconds" s at-most
  compare "make test: packages" "${tests[0]:-}" "$test_packages" ""
  compare "make test: download" "${tests[1]:-}" "$test_mb" MB
  [ "$status" -eq 0 ] || echo "FAILED: the README's figures for $name are not those measured"
fi

if [ "$status" -eq 0 ] && [ -n "$suite" ]; then
  echo "== the whole suite in the user's tree (suite.sh), after the arm stage's setup"
  suite_started=$(date +%s)
  # in_user_tree COMMAND...: COMMAND in the user's tree, as its root, in a
  # mount namespace whose root it is (pivot_root, not chroot: the kernel
  # lets a user who is not root make namespaces only there, as the tests do).
  in_user_tree() {
    # shellcheck disable=SC2016 # (the script in quotes is the inner sh's)
    unshare --mount --propagation private -- /bin/sh -euc '
      cd "$1"
      mkdir -p .old-root
      pivot_root . .old-root
      cd /
      shift
      exec /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        TERM=xterm /bin/sh -euc "umount -l /.old-root && rmdir /.old-root && exec \"\$@\"" sh "$@"
    ' sh "$work/user-tree" "$@"
  }
  # binfmt_misc where the tree's processes look for it, for each namespace
  # in_user_tree makes; then the cross compilers and qemu-user, as CI's first
  # stage installs them here.
  mount -t binfmt_misc binfmt_misc "$work/user-tree/proc/sys/fs/binfmt_misc"
  in_user_tree /home/plotter/commands-host/.ci/arm.sh setup > "$work/arm-setup.out" 2>&1 ||
    { status=$?; tail -n 40 "$work/arm-setup.out"; }
  [ "$status" -ne 0 ] ||
    in_user_tree /bin/bash /suite.sh plotter /home/plotter/commands-host || status=$?
  echo "   the suite: $(( $(date +%s) - suite_started )) s, status $status"
fi
echo "== the whole check: $(( $(date +%s) - started )) s, status $status"
exit "$status"
