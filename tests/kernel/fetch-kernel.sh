#!/usr/bin/env bash
# fetch-kernel.sh DIR [ARCH [MODULE...]]: puts Debian's current generic kernel
# for ARCH (default: this machine's architecture) into DIR, in the form QEMU
# boots fastest, and the modules MODULE... (default: the USB serial drivers
# and usbmon that the rig's guest needs) as DIR/modules/NAME.ko, uncompressed,
# and their names in DIR/modules/order, in the list's order (the order to load
# them in), once: a DIR fetched for the same list is left as it is. A module
# that the kernel has built in (modules.builtin) is left out of both; one
# written NAME? may be missing (arm64's fscache, part of netfs since 6.8). The package is the one
# that linux-image-ARCH depends on, taken with apt-get download (for another
# architecture than this machine's, apt must know it: dpkg --add-architecture).
#   amd64  DIR/vmlinux, the bzImage's kernel uncompressed (it boots much
#          faster than the compressed image); the payload is xz (Debian 12)
#          or zstd (Debian 13)
#   arm64  DIR/Image, the package's image (arm64's kernels are not
#          self-decompressing: Debian ships the bare Image)
# Modules are found under lib/modules (Debian 12) or usr/lib/modules (Debian
# 13), plain (.ko) or compressed (.ko.xz, .ko.zst). Every failure ends with
# one line on stderr that starts with "fetch-kernel:" and names its cause.
set -euo pipefail
fail() { echo "fetch-kernel: $*" >&2; exit 1; }
trap 'fail "line $LINENO failed: $BASH_COMMAND"' ERR
dir=$1
arch=${2:-$(dpkg --print-architecture)}
[ $# -gt 2 ] && shift 2 && modules="$*" ||
  modules="usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio configfs udc-core
           libcomposite u_serial usb_f_acm dummy_hcd g_serial cdc-acm usbmon"
case $arch in
  amd64) image=vmlinux ;;
  arm64) image=Image ;;
  *) fail "no boot image known for $arch (amd64, arm64)" ;;
esac
# (The list on one line, spaced once: DIR/modules/wanted.)
read -r -d '' -a wanted <<< "$modules" || true
modules=${wanted[*]}
[ -f "$dir/$image" ] && [ "$(cat "$dir/modules/wanted" 2>/dev/null)" = "$modules" ] && exit 0

# need COMMAND PACKAGE: fails unless COMMAND is installed.
need() { command -v "$1" >/dev/null || fail "$1 is not installed (Debian package $2)"; }
need apt-get apt
need dpkg-deb dpkg
need xz xz-utils

qualified=linux-image-$arch hint=""
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  qualified+=":$arch" hint=" (has apt $arch's lists? dpkg --add-architecture $arch && apt-get update)"
fi
package=$(apt-cache depends "$qualified" 2>/dev/null |
          awk '$1 == "Depends:" && $2 ~ /^linux-image-/ && !found { print $2; found = 1 }') || package=""
[ -n "$package" ] || fail "apt-cache knows no package that $qualified depends on$hint"
mkdir -p "$dir"
work=$(mktemp -d "$dir/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# (apt's own lines, warnings among them, go to its log; only its errors are shown.)
if ! (cd "$work" && apt-get download "$package" > "$work/apt.log" 2>&1); then
  fail "apt-get download $package failed: $(grep -v '^W:' "$work/apt.log" | tail -n 1)"
fi
dpkg-deb -x "$work"/*.deb "$work/root"

vmlinuz=$(find "$work"/root/boot -name 'vmlinuz-*' -print -quit)
[ -n "$vmlinuz" ] || fail "$package has no /boot/vmlinuz-*"
case $arch in
  amd64)
    # The bzImage's setup header gives the payload: setup_sects (0x1f1, a
    # byte; 0 means 4) sectors of setup code after the boot sector, then
    # the protected-mode code, in which payload_offset (0x248) and
    # payload_length (0x24c) place the compressed kernel. Its last 4 bytes
    # are the uncompressed size, which neither decompressor reads.
    # header_word OFFSET SIZE: the little-endian number at OFFSET.
    header_word() { od -An -t "u$2" -j "$1" -N "$2" --endian=little "$vmlinuz" | tr -d ' '; }
    sects=$(header_word $((0x1f1)) 1)
    [ "$sects" -ne 0 ] || sects=4
    start=$(( (sects + 1) * 512 + $(header_word $((0x248)) 4) ))
    length=$(( $(header_word $((0x24c)) 4) - 4 ))
    payload=$work/payload
    # (head ahead of tail: tail reads to the end, so no side of the pipe is cut off.)
    head -c $((start + length)) "$vmlinuz" | tail -c "$length" > "$payload"
    case $(od -An -t x1 -N 6 "$payload" | tr -d ' ') in
      fd377a585a00) xz -dc < "$payload" > "$work/$image" ;;
      28b52ffd*) need zstd zstd; zstd -dcq < "$payload" > "$work/$image" ;;
      *) fail "$vmlinuz: its payload is neither xz nor zstd (magic $(od -An -t x1 -N 6 "$payload"))" ;;
    esac
    [ "$(od -An -c -j 1 -N 3 "$work/$image" | tr -d ' ')" = ELF ] ||
      fail "$vmlinuz: its payload is not an ELF kernel" ;;
  arm64)
    cp "$vmlinuz" "$work/$image" ;;
esac

tree=$(find "$work"/root/usr/lib/modules "$work"/root/lib/modules -mindepth 1 -maxdepth 1 \
            -type d -print -quit 2>/dev/null) || true
[ -n "$tree" ] || fail "$package has no modules under usr/lib/modules or lib/modules"
mkdir -p "$work/modules"
for m in "${wanted[@]}"; do
  optional=""
  [ "${m%\?}" = "$m" ] || { m=${m%\?}; optional=yes; }
  found=$(find "$tree" \( -name "$m.ko" -o -name "$m.ko.xz" -o -name "$m.ko.zst" \) -print -quit)
  if [ -z "$found" ] && { [ -n "$optional" ] || grep -q "/$m\.ko\$" "$tree/modules.builtin"; }; then
    continue
  fi
  echo "$m" >> "$work/modules/order"
  case $found in
    "") fail "$package has no module $m under ${tree#"$work/root"} (nor built in)" ;;
    *.xz) xz -dc < "$found" > "$work/modules/$m.ko" ;;
    *.zst) need zstd zstd; zstd -dcq < "$found" > "$work/modules/$m.ko" ;;
    *) cp "$found" "$work/modules/$m.ko" ;;
  esac
done
echo "$modules" > "$work/modules/wanted"
rm -rf "$dir/modules"
mv "$work/modules" "$dir/modules"
echo "$package" > "$dir/package"
mv "$work/$image" "$dir/$image"
