#!/usr/bin/env bash
# arm.sh setup: installs what the arm stage and the suite's arm tests (the
# cross-built program under qemu-user) need, and lets binfmt_misc run arm
# programs; CI runs it before the suite.
# arm.sh WORK: CI's arm stage (after its own setup). The arm64 and armhf packages cross-built (twice,
# from two clones) and checked (arm-package.sh); both suites cross-built
# against trees of their architectures in WORK (build-suite.sh) and run
# under qemu-user in those trees (in-tree.sh), where the tests that need a
# kernel of the program's architecture skip with their reasons. The kernel
# rig is left out: its guest is a PC (tests/kernel/prepare.sh). Prints the
# time of each step.
#
# The steps overlap where the machine would otherwise wait: the two trees are
# made while the packages are checked (each tree is one emulated dpkg at a
# time), a suite is built as soon as its tree is there, and the two suites
# run side by side, each with more tests at once than there are cores (their
# tests mostly wait on events). Each step's output goes to its log in
# WORK/ARCH and is shown when the step fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
cd "$source_dir"
start=$(date +%s)
step() { echo "== arm: $* ($(( $(date +%s) - start )) s)"; }
archs=(arm64 armhf)

# The cross compilers, the foreign C libraries (dpkg-shlibdeps), qemu-user.
# Only an architecture just added needs new package lists: CI's second call
# (the stage itself, after `setup`) finds both there and fetches nothing.
added=0
for arch in "${archs[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || { dpkg --add-architecture "$arch"; added=1; }
done
[ "$added" -eq 0 ] || apt-get update -qq
tools/deps.sh arm
[ -e /proc/sys/fs/binfmt_misc/status ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
update-binfmts --enable qemu-aarch64 && update-binfmts --enable qemu-arm
step "set up"
[ "$1" != setup ] || exit 0
work=$(mkdir -p "$1" && cd "$1" && pwd)
for arch in "${archs[@]}"; do mkdir -p "$work/$arch"; done

# However the stage ends, it ends after every step it started in the background.
trap 'wait' EXIT
# finish PID LOG WHAT: waits for the step PID; on its failure shows the end
# of its log and fails.
finish() {
  wait "$1" && return 0
  echo "== arm: $3 failed; the end of $2:" >&2
  tail -n 60 "$2" >&2
  return 1
}

declare -A tree_pid run_pid
for arch in "${archs[@]}"; do
  tools/arm/make-tree.sh "$arch" "$work/$arch/tree" > "$work/$arch/tree.log" 2>&1 &
  tree_pid[$arch]=$!
done

status=0
for arch in "${archs[@]}"; do
  "$here/arm-package.sh" "$arch" || status=1
done
step "packages checked"

for arch in "${archs[@]}"; do
  finish "${tree_pid[$arch]}" "$work/$arch/tree.log" "the $arch tree"
  step "$arch tree made"
  tools/arm/build-suite.sh "$work" "$arch"
  step "$arch suite built"
done

# Two tests a core for each suite: on 2 cores the pair of suites then keeps
# both busy (measured: one suite alone took 280 s at -j 2, about half the
# cores idle, and 162 s at -j 4). At most 16 each: every test is a few emulated
# programs, each with its own memory.
jobs=$(( 2 * $(nproc) ))
[ "$jobs" -le 16 ] || jobs=16
for arch in "${archs[@]}"; do
  tools/arm/in-tree.sh "$work/$arch/tree" ctest --test-dir "$work/$arch/build" -j "$jobs" \
    --output-junit Testing/junit.xml \
    -LE kernel --output-on-failure --no-tests=error > "$work/$arch/qemu-user.log" 2>&1 &
  run_pid[$arch]=$!
done
for arch in "${archs[@]}"; do
  wait "${run_pid[$arch]}" || status=1
  echo "== $arch"
  sed -n '/tests passed/,$p' "$work/$arch/qemu-user.log" | grep -v '(Skipped)$' || tail -n 20 "$work/$arch/qemu-user.log"
  tools/skipped-tests.sh "$work/$arch/build"
  step "$arch suite run under qemu-user"
done
exit $status
