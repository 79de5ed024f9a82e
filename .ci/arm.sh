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
update-binfmts --enable qemu-aarch64 && update-binfmts --enable qemu-arm
echo "== arm: set up ($(( $(date +%s) - start )) s)"
[ "$1" != setup ] || exit 0
exec tools/arm/suites.sh "$1" qemu-user
