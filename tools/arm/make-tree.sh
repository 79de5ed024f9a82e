#!/usr/bin/env bash
# make-tree.sh ARCH DIR: a Debian 12 tree of ARCH (arm64 or armhf) in DIR, as
# a Raspberry Pi's system holds it, with every package that building the
# suite against it and running the suite in it need (the packages of
# the project's package lists but those that only the build machine runs). It is the
# cross compilers' sysroot, the root of the arm64 VM and, under qemu-user, a
# chroot. Made once: a DIR that holds a finished tree is left as it is.
# The mirrors are the build machine's own apt sources.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
arch=$1 dir=$2
[ -f "$dir/.complete" ] && exit 0

# Run on the build machine only: the firmware's compilers (the firmware is
# built once, by the cross build), the amd64 kernel rig's QEMU, the plot, the
# package check.
host_only=" gcc-avr binutils-avr avr-libc qemu-system-x86 gnuplot-nox lintian "
# The project's package groups, but the cross build's own and CI's tools.
mapfile -t lists < <(ls "$here"/../packages/*.txt | grep -Ev '/(arm|ci)\.txt$')
packages=$(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u |
           while read -r p; do [[ $host_only == *" $p "* ]] || echo "$p"; done | paste -sd, -)

sources=(/etc/apt/sources.list.d/*.sources)
[ -e "${sources[0]}" ] || sources=(/etc/apt/sources.list)
rm -rf "$dir"
mkdir -p "$(dirname "$dir")"
# busybox-static: the VM's first init; mount: the VM mounts its file systems;
# ca-certificates: the mirrors may be https.
mmdebstrap --quiet --arch="$arch" --variant=apt --include="ca-certificates,busybox-static,mount,$packages" \
  --format=directory bookworm "$dir" "${sources[@]}"
touch "$dir/.complete"
