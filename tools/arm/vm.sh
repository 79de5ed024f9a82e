#!/usr/bin/env bash
# vm.sh WORK JOB: boots a full arm64 machine (qemu-system-aarch64, TCG, a
# Cortex-A72 as in a Raspberry Pi 4) with Debian's arm64 kernel and the
# arm64 tree WORK/arm64/tree (make-tree.sh) as its root, the source tree at
# its own path, and runs the shell script JOB in it as root; ends with JOB's
# status. Both file systems are the build machine's own directories (9p),
# so what JOB writes under the source tree stays. The kernel is fetched into
# WORK/kernel once. The console goes to WORK/vm-console.log.
#   VM_CPUS (default: this machine's cores, at most 8), VM_MEMORY (MB, 4096)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work=$(cd "$1" && pwd) job=$(realpath "$2")
tree=$work/arm64/tree
# A work tree of another clone (git worktree) keeps its history there: shared too.
git_dir=$(cd "$source_dir" && cd "$(git rev-parse --git-common-dir 2>/dev/null || echo .git)" && pwd)
case $git_dir in "$source_dir"/*) git_dir="" ;; esac
cpus=${VM_CPUS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
memory=${VM_MEMORY:-4096}
# The 9p file system and the virtio PCI transport, each after what it needs
# (Debian 13's kernel has the transport built in, and fscache inside netfs).
modules=(virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci netfs "fscache?" 9pnet 9pnet_virtio 9p)
"$source_dir/tests/kernel/fetch-kernel.sh" "$work/kernel" arm64 "${modules[@]}"

# The first init, in a small initramfs: loads the modules, mounts the tree
# and the source tree in it, and hands over to vm-init.sh.
initramfs=$work/vm-initramfs.cpio.gz
staging=$(mktemp -d "$work/initramfs.XXXXXX")
trap 'rm -rf "$staging"' EXIT
mkdir -p "$staging"/{bin,dev,proc,sys,root,modules}
cp "$tree/bin/busybox" "$staging/bin/"
cp "$work"/kernel/modules/*.ko "$staging/modules/"
loaded=$(paste -sd ' ' "$work/kernel/modules/order")
cat > "$staging/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t devtmpfs dev /dev
for m in $loaded; do insmod /modules/\$m.ko || echo "vm: insmod \$m failed"; done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose root /root ||
  { echo "vm: the root file system did not mount"; poweroff -f; }
mkdir -p /root$source_dir
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose src /root$source_dir
${git_dir:+mkdir -p /root$git_dir && mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 git /root$git_dir}
umount /dev
exec switch_root /root $source_dir/tools/arm/vm-init.sh
INIT
chmod +x "$staging/init"
(cd "$staging" && find . | cpio -o -H newc --quiet | gzip -1) > "$initramfs"

rm -f "$work/vm-status"
timeout "${VM_TIMEOUT:-7200}" qemu-system-aarch64 -M virt -cpu cortex-a72 -smp "$cpus" -m "$memory" \
  -accel tcg,thread=multi -nodefaults -no-user-config -no-reboot -display none \
  -kernel "$work/kernel/Image" -initrd "$initramfs" \
  -append "console=ttyAMA0 panic=-1 loglevel=4 vm.source=$source_dir vm.job=$job vm.status=$work/vm-status" \
  -serial "file:$work/vm-console.log" \
  -fsdev "local,id=root,path=$tree,security_model=passthrough" \
  -device virtio-9p-pci,fsdev=root,mount_tag=root \
  -fsdev "local,id=src,path=$source_dir,security_model=passthrough" \
  -device virtio-9p-pci,fsdev=src,mount_tag=src \
  ${git_dir:+-fsdev "local,id=git,path=$git_dir,security_model=passthrough,readonly=on"} \
  ${git_dir:+-device virtio-9p-pci,fsdev=git,mount_tag=git}
status=$(cat "$work/vm-status" 2>/dev/null) || {
  echo "vm: the job left no status; the console's end:" >&2
  tail -n 30 "$work/vm-console.log" >&2
  exit 1
}
exit "$status"
