#!/usr/bin/env bash
# suites.sh WORK WHERE: the whole suite cross-built for arm64 and armhf and
# run on arm, CI's arm stage (.ci/arm.sh, WHERE qemu-user) and `make
# test-arm64` (WHERE vm). The trees (make-tree.sh) and the builds
# (build-suite.sh) go to WORK/ARCH; then both suites run
#   qemu-user  side by side, each in its tree under binfmt's qemu-user
#              (in-tree.sh); the output in WORK/ARCH/qemu-user.log
#   vm         in one arm64 VM with Debian's arm64 kernel (vm.sh, vm-suite.sh),
#              armhf in its tree inside it; the output in WORK/ARCH/suite.log,
#              the console in WORK/vm-console.log
# The tests that need a kernel of the program's architecture skip under
# qemu-user with their reasons; the kernel rig is left out of both (its guest
# is a PC: tests/kernel/prepare.sh). Prints the time of each step and ends
# with the suites' status.
#
# The steps overlap where the machine would otherwise wait: the two trees are
# made at once (each is one emulated dpkg at a time), and a suite is built as
# soon as its tree is there. Each step's output goes to its log in WORK/ARCH
# and is shown when the step fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
case "$#:${2:-}" in
  2:qemu-user | 2:vm) ;;
  *) echo "usage: $0 WORK qemu-user|vm" >&2; exit 2 ;;
esac
work=$(mkdir -p "$1" && cd "$1" && pwd) where=$2
cd "$source_dir"
start=$(date +%s)
step() { echo "== arm: $* ($(( $(date +%s) - start )) s)"; }
archs=(arm64 armhf)
for arch in "${archs[@]}"; do mkdir -p "$work/$arch"; done

# However it ends, it ends after every step it started in the background.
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
  "$here/make-tree.sh" "$arch" "$work/$arch/tree" > "$work/$arch/tree.log" 2>&1 &
  tree_pid[$arch]=$!
done
for arch in "${archs[@]}"; do
  finish "${tree_pid[$arch]}" "$work/$arch/tree.log" "the $arch tree"
  step "$arch tree made"
  "$here/build-suite.sh" "$work" "$arch"
  step "$arch suite built"
done

status=0
if [ "$where" = vm ]; then
  echo "tools/arm/vm-suite.sh $work ${archs[*]}" > "$work/vm-job.sh"
  "$here/vm.sh" "$work" "$work/vm-job.sh" || status=$?
  grep '^vm: ' "$work/vm-console.log" || true
  for arch in "${archs[@]}"; do
    echo "== $arch"
    sed -n '/tests passed/,$p' "$work/$arch/suite.log" | grep -v '(Skipped)$' || true
  done
  step "both suites run in the arm64 VM"
  exit $status
fi

# Two tests a core for each suite: on 2 cores the pair of suites then keeps
# both busy (measured: one suite alone took 280 s at -j 2, about half the
# cores idle, and 162 s at -j 4). At most 16 each: every test is a few emulated
# programs, each with its own memory.
jobs=$(( 2 * $(nproc) ))
[ "$jobs" -le 16 ] || jobs=16
for arch in "${archs[@]}"; do
  "$here/in-tree.sh" "$work/$arch/tree" ctest --test-dir "$work/$arch/build" -j "$jobs" \
    --output-junit Testing/junit.xml \
    -LE kernel --output-on-failure --no-tests=error > "$work/$arch/qemu-user.log" 2>&1 &
  run_pid[$arch]=$!
done
for arch in "${archs[@]}"; do
  wait "${run_pid[$arch]}" || status=1
  echo "== $arch"
  sed -n '/tests passed/,$p' "$work/$arch/qemu-user.log" | grep -v '(Skipped)$' ||
    tail -n 20 "$work/$arch/qemu-user.log"
  tools/skipped-tests.sh "$work/$arch/build"
  step "$arch suite run under qemu-user"
done
exit $status
