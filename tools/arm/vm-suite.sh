#!/bin/sh
# vm-suite.sh WORK ARCH...: the job of the arm64 VM (vm.sh) for `make
# test-arm64`: the whole cross-built suite of each ARCH (WORK/ARCH/build),
# arm64 natively in the VM's own tree, armhf in its tree as a chroot, as
# 32-bit Raspberry Pi OS runs on a 64-bit kernel. Each suite's output goes
# to WORK/ARCH/suite.log and its skips' reasons after it; fails when a suite does.
# The kernel rig is left out: its guest is a PC (tests/kernel/prepare.sh).
work=$1
shift
status=0
for arch in "$@"; do
  build=$work/$arch/build
  start=$(date +%s)
  if [ "$arch" = arm64 ]; then
    run=""
  else
    run="tools/arm/in-tree.sh $work/$arch/tree"
  fi
  COMMANDS_HOST_REQUIRE_REAL_PARTS=1 $run ctest --test-dir "$build" -j "$(nproc)" -LE kernel \
    --output-junit Testing/junit.xml --output-on-failure > "$work/$arch/suite.log" 2>&1 || status=1
  tools/skipped-tests.sh "$build" >> "$work/$arch/suite.log" 2>&1
  echo "vm: $arch: $(grep -E 'tests passed' "$work/$arch/suite.log"), $(( $(date +%s) - start )) s"
done
exit $status
