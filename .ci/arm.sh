#!/usr/bin/env bash
# arm.sh setup: installs what the arm stage, the suite's arm tests (the
# cross-built program under qemu-user) and the arm packages need, and lets
# binfmt_misc run arm programs; CI runs it before the suite.
# arm.sh WORK: CI's arm stage (after its own setup): both suites cross-built
# against trees of their architectures in WORK and run under qemu-user in
# those trees (tools/arm/suites.sh), where the tests that need a kernel of
# the program's architecture skip with their reasons. Prints the time of
# each step.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
cd "$source_dir"
start=$(date +%s)
archs=(arm64 armhf)

# The cross compilers, the foreign C libraries (dpkg-shlibdeps of the arm
# packages), qemu-user, the trees' tools. Only an architecture just added
# needs new package lists: CI's second call (the stage itself, after
# `setup`) finds both there and fetches nothing.
added=0
for arch in "${archs[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || { dpkg --add-architecture "$arch"; added=1; }
done
[ "$added" -eq 0 ] || apt-get update -qq
tools/deps.sh cross arm "${archs[@]}"
[ -e /proc/sys/fs/binfmt_misc/status ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
# enable_format NAME: binfmt_misc runs NAME's programs. The kernel may know
# the format already (registered by this machine, or, in a tree, by the
# machine outside it: qemu's formats hold their interpreter open, flag F);
# else Debian 12's binfmt-support registers it, else Debian 13's
# qemu-user-binfmt file for systemd-binfmt says it.
enable_format() {
  local entry=/proc/sys/fs/binfmt_misc/$1
  if [ -e "$entry" ]; then
    echo 1 > "$entry"
  elif update-binfmts --display "$1" > /dev/null 2>&1; then
    update-binfmts --enable "$1"
  else
    grep '^:' "/usr/lib/binfmt.d/$1.conf" > /proc/sys/fs/binfmt_misc/register
  fi
}
enable_format qemu-aarch64
enable_format qemu-arm
echo "== arm: set up ($(( $(date +%s) - start )) s)"
[ "$1" != setup ] || exit 0
exec tools/arm/suites.sh "$1" qemu-user
