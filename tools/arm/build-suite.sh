#!/usr/bin/env bash
# build-suite.sh WORK ARCH: the whole project with its tests cross-built for
# ARCH (arm64, armhf) in WORK/ARCH/build, against the tree WORK/ARCH/tree
# (made first if missing) as its sysroot. Only the running of the tests is
# left to the architecture: under qemu-user, or in the arm64 VM.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work=$(mkdir -p "$1" && cd "$1" && pwd) arch=$2
"$here/make-tree.sh" "$arch" "$work/$arch/tree"
cd "$source_dir"
# (ARCH's preset names its toolchain file; the tests and the sysroot are added.)
cmake --preset "$arch" -B "$work/$arch/build" -DCOMMANDS_HOST_TESTS=ON \
  -DCOMMANDS_HOST_SYSROOT="$work/$arch/tree" > "$work/$arch/configure.log"
cmake --build "$work/$arch/build" -j "${JOBS:-$(nproc)}" > "$work/$arch/build.log" ||
  { tail -n 40 "$work/$arch/build.log" >&2; exit 1; }
# (-Wconversion's findings that only a 32-bit build shows, say, are no failure but are shown.)
grep -A3 'warning:' "$work/$arch/build.log" >&2 || true
