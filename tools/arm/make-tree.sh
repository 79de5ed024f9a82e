#!/usr/bin/env bash
# make-tree.sh ARCH DIR: a Debian tree of ARCH (arm64 or armhf) in DIR, of the
# build machine's own release (Debian 12 or 13), as a Raspberry Pi's system
# holds it, with every package that building the suite against it and running
# the suite in it need (the packages of the project's package lists but those
# that only the build machine runs). It is the cross compilers' sysroot, the
# root of the arm64 VM and, under qemu-user, a chroot. Made once: a DIR that holds a finished tree is left as it is.
# The mirrors are the build machine's own apt sources.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
arch=$1 dir=$2
[ -f "$dir/.complete" ] && exit 0

# Run on the build machine only: the amd64 kernel rig's QEMU, the plot, the
# package check. (The firmware's compilers stay: the firmware is built by the
# cross build on the build machine, but the firmware_refuses_* tests run
# avr-g++ in the tree.)
host_only=" qemu-system-x86 gnuplot-nox lintian "
# The project's package groups, but the cross build's own and CI's tools.
lists=()
for list in "$here"/../packages/*.txt; do
  case ${list##*/} in arm.txt | arm64.txt | armhf.txt | cross.txt | ci.txt) ;; *) lists+=("$list") ;; esac
done
packages=$(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u |
           while read -r p; do [[ $host_only == *" $p "* ]] || echo "$p"; done | paste -sd, -)

release=$(. /etc/os-release && echo "$VERSION_CODENAME")
sources=(/etc/apt/sources.list.d/*.sources)
[ -e "${sources[0]}" ] || sources=(/etc/apt/sources.list)
rm -rf "$dir"
mkdir -p "$(dirname "$dir")"
# busybox-static: the VM's first init; mount: the VM mounts its file systems.
# No ca-certificates: mmdebstrap fetches with the build machine's apt (an
# https mirror too), and nothing in the tree fetches anything; its set-up
# alone took a fifth of a tree's time under qemu-user. dpkg syncs nothing:
# a tree cut short is made again from the start (.complete).
mmdebstrap --quiet --arch="$arch" --variant=apt --include="busybox-static,mount,$packages" \
  --dpkgopt=force-unsafe-io --format=directory "$release" "$dir" "${sources[@]}"
# (mmdebstrap leaves the option in the tree; the tree's own dpkg keeps its defaults.)
rm "$dir/etc/dpkg/dpkg.cfg.d/99mmdebstrap"
touch "$dir/.complete"
