#!/usr/bin/env bash
# ci.sh setup: installs what the arm stage and the suite's arm tests (the
# cross-built program under qemu-user) need, and lets binfmt_misc run arm
# programs; CI runs it before the suite.
# ci.sh WORK: CI's arm stage (after its own setup). The arm64 and armhf packages cross-built (twice,
# from two clones) and checked (check-package.sh); both suites cross-built
# against trees of their architectures in WORK (build-suite.sh) and run
# under qemu-user in those trees (in-tree.sh), where the tests that need a
# kernel of the program's architecture skip with their reasons. The kernel
# rig is left out: its guest is a PC (tests/kernel/prepare.sh). Prints the
# time of each step.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
cd "$source_dir"
start=$(date +%s)
step() { echo "== arm: $* ($(( $(date +%s) - start )) s)"; }

# The cross compilers, the foreign C libraries (dpkg-shlibdeps), qemu-user.
for arch in arm64 armhf; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
done
apt-get update -qq
tools/deps.sh arm
[ -e /proc/sys/fs/binfmt_misc/status ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
update-binfmts --enable qemu-aarch64 && update-binfmts --enable qemu-arm
step "set up"
[ "$1" != setup ] || exit 0
work=$(mkdir -p "$1" && cd "$1" && pwd)

for arch in arm64 armhf; do
  "$here/arm-package.sh" "$arch"
done
step "packages checked"

tools/arm/make-tree.sh arm64 "$work/arm64/tree" & one=$!
tools/arm/make-tree.sh armhf "$work/armhf/tree" & other=$!
wait $one && wait $other
step "trees made"

status=0
for arch in arm64 armhf; do
  tools/arm/build-suite.sh "$work" "$arch"
  step "$arch suite built"
  tools/arm/in-tree.sh "$work/$arch/tree" ctest --test-dir "$work/$arch/build" -j "$(nproc)" \
    --output-junit Testing/junit.xml \
    -LE kernel --output-on-failure --no-tests=error > "$work/$arch/qemu-user.log" 2>&1 || status=1
  sed -n '/tests passed/,$p' "$work/$arch/qemu-user.log" | grep -v '(Skipped)$' || tail -n 20 "$work/$arch/qemu-user.log"
  tools/skipped-tests.sh "$work/$arch/build"
  step "$arch suite run under qemu-user"
done
exit $status
