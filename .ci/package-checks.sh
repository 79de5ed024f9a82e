#!/usr/bin/env bash
# package-checks.sh DEB ARCH: what debhelper does not promise of the binary
# package DEB built for Debian architecture ARCH: its Architecture field, the
# machine of its program, lintian --pedantic (an E: or W: fails), and the
# marks of Debian's hardening in the program (readelf), with none of the
# compilers' version strings left in it.
set -euo pipefail
deb=$1 arch=$2
case $arch in
  amd64) machine='Advanced Micro Devices X86-64' ;;
  arm64) machine=AArch64 ;;
  armhf) machine=ARM ;;
  *) echo "package-checks: no such architecture here: $arch (amd64, arm64, armhf)" >&2; exit 2 ;;
esac
work=$(mktemp -d "${TMPDIR:-/tmp}/commands-host-package-checks.XXXXXX")
trap 'rm -rf "$work"' EXIT

failed=0
check() { # check WHAT COMMAND...: runs COMMAND, says what failed
  if "${@:2}"; then echo "  ok: $1"; else echo "  FAILED: $1" >&2; failed=1; fi
}
shows() { # shows OPTION PATTERN: readelf -W OPTION on the program matches PATTERN
  readelf -W "$1" "$program" | grep -Eq -- "$2"
}
field=$(dpkg-deb -f "$deb" Architecture)
check "Architecture: $field" test "$field" = "$arch"
dpkg-deb -x "$deb" "$work/root"
program=$work/root/usr/bin/commands-host
check "an $machine program" shows -h "Machine:[[:space:]]+$machine\$"
check "lintian" lintian --pedantic --fail-on error,warning "$deb"
check "PIE (type DYN)" shows -h 'Type:[[:space:]]+DYN'
check "PIE (the flag)" shows -d '\(FLAGS_1\).*\bPIE\b'
check "all symbols bound at start (BIND_NOW)" shows -d '\(FLAGS\).*\bBIND_NOW\b'
check "a read-only segment after relocation (GNU_RELRO)" shows -l '\bGNU_RELRO[[:space:]]'
check "a stack that is not executable (GNU_STACK RW)" \
  shows -l '\bGNU_STACK([[:space:]]+0x[0-9a-f]+){5}[[:space:]]+RW[[:space:]]+0x'
check "the stack protector (__stack_chk_fail)" shows --dyn-syms '\b__stack_chk_fail\b'
check "a fortified function (__*_chk)" \
  sh -c "readelf -W --dyn-syms '$program' | grep -v __stack_chk_fail | grep -Eq '\\b__[a-z0-9_]+_chk\\b'"
check "no compilers' version strings (.comment)" sh -c "! readelf -W -S '$program' | grep -q '\\.comment'"
exit $failed
