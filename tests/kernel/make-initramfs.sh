#!/usr/bin/env bash
# make-initramfs.sh OUT KERNELDIR INIT PROGRAM...: an uncompressed initramfs
# (newc cpio) holding busybox, INIT as /init, the modules fetched into
# KERNELDIR/modules and each PROGRAM in /bin.
set -euo pipefail
out=$1 kernel=$2 init=$3
shift 3
[ -x "$(command -v busybox)" ] || { echo "make-initramfs: busybox is not installed" >&2; exit 1; }
stage=$(mktemp -d "${out}.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage"/{bin,dev,proc,sys,lib/modules}
cp "$(command -v busybox)" "$stage/bin/busybox"
cp "$init" "$stage/init"
chmod 755 "$stage/init"
cp "$kernel"/modules/*.ko "$stage/lib/modules/"
for program in "$@"; do
  cp "$program" "$stage/bin/"
done
(cd "$stage" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) > "$out.new"
mv "$out.new" "$out"
