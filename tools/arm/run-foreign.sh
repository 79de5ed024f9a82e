#!/bin/sh
# run-foreign.sh MACHINE SYSROOT PROGRAM [ARG...]: runs PROGRAM, built for
# MACHINE (as `uname -m` names it), natively where the machine is one (the
# arm64 VM, an armhf chroot in it -- an arm64 kernel runs 32-bit arm programs
# as 32-bit Raspberry Pi OS on a Pi 4 does -- or a tree under binfmt's
# qemu-user, which reports the emulated machine), otherwise under qemu-user with its libraries
# from SYSROOT. The cross-built tests' emulator (cmake/toolchains).
machine=$1 sysroot=$2
shift 2
case $machine in
  aarch64) qemu="qemu-aarch64-static" native="aarch64" ;;
  armv7l) qemu="qemu-arm-static" native="armv7l armv8l aarch64" ;;
  *) echo "run-foreign.sh: unknown machine $machine" >&2; exit 2 ;;
esac
for m in $native; do
  [ "$(uname -m)" = "$m" ] && exec "$@"
done
exec "$qemu" -L "$sysroot" "$@"
