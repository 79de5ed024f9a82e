#!/usr/bin/env bash
# fetch-kernel.sh DIR [ARCH [MODULE...]]: puts Debian's current generic kernel
# for ARCH (default: this machine's architecture) into DIR, in the form QEMU
# boots fastest, and the modules MODULE... (default: the USB serial drivers
# and usbmon that the rig's guest needs) as DIR/modules/NAME.ko, once: a DIR
# that already holds them is left as it is. The package is the one that
# linux-image-ARCH depends on, taken with apt-get download (for another
# architecture than this machine's, apt must know it: dpkg --add-architecture).
#   amd64  DIR/vmlinux, the bzImage's kernel uncompressed (it boots much
#          faster than the compressed image)
#   arm64  DIR/Image, the package's image (arm64's kernels are not
#          self-decompressing: Debian ships the bare Image)
set -euo pipefail
dir=$1
arch=${2:-$(dpkg --print-architecture)}
[ $# -gt 2 ] && shift 2 && modules="$*" ||
  modules="usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio configfs udc-core
           libcomposite u_serial usb_f_acm dummy_hcd g_serial cdc-acm usbmon"
case $arch in
  amd64) image=vmlinux ;;
  arm64) image=Image ;;
  *) echo "fetch-kernel: no boot image known for $arch (amd64, arm64)" >&2; exit 1 ;;
esac
last=${modules##*[[:space:]]}
# (The last module of the list: a DIR fetched for a shorter list is fetched again.)
[ -f "$dir/$image" ] && [ -f "$dir/modules/$last.ko" ] && exit 0

qualified=linux-image-$arch
[ "$arch" = "$(dpkg --print-architecture)" ] || qualified+=":$arch"
package=$(apt-cache depends "$qualified" 2>/dev/null |
          awk '$1 == "Depends:" && $2 ~ /^linux-image-/ && !found { print $2; found = 1 }') || package=""
if [ -z "$package" ]; then
  echo "fetch-kernel: apt-cache knows no package $qualified depends on" >&2
  exit 1
fi
mkdir -p "$dir"
work=$(mktemp -d "$dir/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
if ! (cd "$work" && apt-get download "$package" >/dev/null); then
  echo "fetch-kernel: apt-get download $package failed" >&2
  exit 1
fi
dpkg-deb -x "$work"/*.deb "$work/root"

vmlinuz=$(ls "$work"/root/boot/vmlinuz-*)
case $arch in
  amd64)
    # The bzImage carries the kernel as one xz stream after the setup code.
    offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | awk -F: 'NR == 1 { print $1 }')
    # (xz stops reading at the end of the stream: no pipe, or tail would fail on it.)
    xz -dc --single-stream < <(tail -c +$((offset + 1)) "$vmlinuz") > "$work/$image" ;;
  arm64)
    cp "$vmlinuz" "$work/$image" ;;
esac

mkdir -p "$work/modules"
for m in $modules; do
  found=$(find "$work"/root/lib/modules -name "$m.ko" -print -quit)
  if [ -z "$found" ]; then
    echo "fetch-kernel: $package has no module $m" >&2
    exit 1
  fi
  cp "$found" "$work/modules/"
done
rm -rf "$dir/modules"
mv "$work/modules" "$dir/modules"
echo "$package" > "$dir/package"
mv "$work/$image" "$dir/$image"
