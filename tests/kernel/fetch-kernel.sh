#!/usr/bin/env bash
# fetch-kernel.sh DIR: puts Debian's current generic amd64 kernel, uncompressed
# (DIR/vmlinux, which boots much faster than the compressed image), and the USB
# serial modules and usbmon that the guest needs (DIR/modules/NAME.ko) into DIR, once: a DIR
# that already holds them is left as it is. The package is the one that
# linux-image-amd64 depends on, taken with apt-get download.
set -euo pipefail
dir=$1
modules="usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio configfs udc-core
         libcomposite u_serial usb_f_acm dummy_hcd g_serial cdc-acm usbmon"
# (The last module of the list: a DIR fetched for a shorter list is fetched again.)
[ -f "$dir/vmlinux" ] && [ -f "$dir/modules/usbmon.ko" ] && exit 0

package=$(apt-cache depends linux-image-amd64 2>/dev/null |
          awk '$1 == "Depends:" && $2 ~ /^linux-image-/ && !found { print $2; found = 1 }') || package=""
if [ -z "$package" ]; then
  echo "fetch-kernel: apt-cache knows no package linux-image-amd64 depends on" >&2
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

# The bzImage carries the kernel as one xz stream after the setup code.
image=$(ls "$work"/root/boot/vmlinuz-*)
offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$image" | awk -F: 'NR == 1 { print $1 }')
# (xz stops reading at the end of the stream: no pipe, or tail would fail on it.)
xz -dc --single-stream < <(tail -c +$((offset + 1)) "$image") > "$work/vmlinux"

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
mv "$work/vmlinux" "$dir/vmlinux"
