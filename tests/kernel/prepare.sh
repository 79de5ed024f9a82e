#!/usr/bin/env bash
# prepare.sh DIR INITRAMFS INIT PROGRAM...: fetches the guest's kernel into DIR
# once (fetch-kernel.sh) and builds the guest's initramfs. Where the kernel
# cannot be had, DIR/unavailable says why and the rig's tests skip (or fail,
# see skip_or_fail.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../harness/skip_or_fail.sh"
dir=$1 initramfs=$2
shift 2
mkdir -p "$dir"
rm -f "$dir/unavailable"
# The guest is a PC (qemu-system-x86_64, its 16550 serial lines, Debian's
# amd64 kernel) running the programs built here: only an amd64 build runs in it.
arch=$(dpkg --print-architecture)
if [ "$arch" != amd64 ]; then
  echo "the rig's guest is a PC running this build's programs: an $arch build has no guest" \
    > "$dir/unavailable"
  echo "skipped: $(cat "$dir/unavailable")"
  exit 77
fi
if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)" > "$dir/unavailable"
  skip_or_fail "$(cat "$dir/unavailable")"
fi
# (fetch-kernel.sh's last "fetch-kernel:" line names the cause.)
if ! "$here/fetch-kernel.sh" "$dir" "$arch" > "$dir/fetch.log" 2>&1; then
  echo "the guest's kernel could not be had: $(grep '^fetch-kernel: ' "$dir/fetch.log" | tail -n 1 |
    grep . || echo "fetch-kernel.sh failed, see $dir/fetch.log")" > "$dir/unavailable"
  skip_or_fail "$(cat "$dir/unavailable")"
fi
"$here/make-initramfs.sh" "$initramfs" "$dir" "$@"
echo "kernel $(cat "$dir/package"), initramfs $(du -h "$initramfs" | cut -f1)"
