#!/usr/bin/env bash
# check-package.sh ARCH: `make package ARCH=ARCH` built and compared from two
# clean clones (tests/reproducible_package.sh); then the package checked: its
# Architecture field, the machine of its program, lintian (an E: or W:
# fails), and the marks of Debian's hardening in the program (readelf).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
arch=$1
case $arch in
  arm64) machine=AArch64 ;;
  armhf) machine=ARM ;;
  *) echo "check-package: no such architecture here: $arch (arm64, armhf)" >&2; exit 2 ;;
esac
work=$(mktemp -d "${TMPDIR:-/tmp}/commands-host-$arch.XXXXXX")
trap 'rm -rf "$work"' EXIT
deb=$work/commands-host_$arch.deb
"$source_dir/tests/reproducible_package.sh" "$source_dir" "$arch" "$deb"

failed=0
check() { # check WHAT COMMAND...: runs COMMAND, says what failed
  if "${@:2}"; then echo "  ok: $1"; else echo "  FAILED: $1" >&2; failed=1; fi
}
field=$(dpkg-deb -f "$deb" Architecture)
check "Architecture: $field" test "$field" = "$arch"
dpkg-deb -x "$deb" "$work/root"
program=$work/root/usr/bin/commands-host
check "an $machine program" sh -c "readelf -h '$program' | grep -Eq 'Machine:[[:space:]]+$machine\$'"
check "lintian" lintian --pedantic --fail-on error,warning "$deb"
check "PIE" sh -c "readelf -W -h '$program' | grep -Eq 'Type:[[:space:]]+DYN' &&
                   readelf -W -d '$program' | grep -Eq 'FLAGS_1.*PIE'"
check "BIND_NOW" sh -c "readelf -W -d '$program' | grep -Eq '\\(FLAGS\\).*BIND_NOW'"
check "GNU_RELRO" sh -c "readelf -W -l '$program' | grep -q GNU_RELRO"
check "the stack protector" sh -c "readelf -W --dyn-syms '$program' | grep -q __stack_chk_fail"
check "a fortified function" sh -c "readelf -W --dyn-syms '$program' | grep -v __stack_chk_fail | grep -Eq '__[a-z0-9_]+_chk\\b'"
exit $failed
