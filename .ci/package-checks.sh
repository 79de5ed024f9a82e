#!/usr/bin/env bash
# package-checks.sh DEB ARCH: what debhelper does not promise of the binary
# package DEB built for Debian architecture ARCH: its Architecture field, the
# machine of its program, lintian --pedantic (an E: or W: fails), Debian's
# hardening of the program as devscripts' hardening-check finds it, a stack
# that is not executable, and none of the compilers' version strings left in
# it (no tool checks those two of a program).
set -euo pipefail
deb=$1 arch=$2
case $arch in
  amd64) machine='Advanced Micro Devices X86-64' ;;
  arm64) machine=AArch64 ;;
  armhf) machine=ARM ;;
  *) echo "package-checks: no such architecture here: $arch (amd64, arm64, armhf)" >&2; exit 2 ;;
esac
for tool in lintian:lintian hardening-check:devscripts readelf:binutils dpkg-deb:dpkg; do
  command -v "${tool%%:*}" >/dev/null ||
    { echo "${tool%%:*} is not installed (Debian package ${tool#*:})" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/commands-host-package-checks.XXXXXX")
trap 'rm -rf "$work"' EXIT

failed=0
check() { # check WHAT COMMAND...: runs COMMAND, says what failed
  if "${@:2}"; then echo "  ok: $1"; else echo "  FAILED: $1" >&2; failed=1; fi
}
# shellcheck disable=SC2317 # called through check
shows() { # shows OPTION PATTERN: readelf -W OPTION on the program matches PATTERN
  readelf -W "$1" "$program" | grep -Eq -- "$2"
}
field=$(dpkg-deb -f "$deb" Architecture)
check "Architecture: $field" test "$field" = "$arch"
dpkg-deb -x "$deb" "$work/root"
program=$work/root/usr/bin/commands-host
check "an $machine program" shows -h "Machine:[[:space:]]+$machine\$"
check "lintian" lintian --pedantic --fail-on error,warning "$deb"
# What Debian 12 and 13 both give every architecture is asked for. Control
# flow protection (x86's CET) is not among Debian 12's flags, and Debian 13's
# -fcf-protection leaves no mark that hardening-check finds in this program;
# branch protection (arm64's), which Debian 13's hardening-check knows, is
# not on amd64 nor armhf. Its disassembler, for the informational stack clash
# line, knows no arm code: its complaint is left out.
not_asked=(--nocfprotection)
usage=$(hardening-check --help 2>&1 || true)
if grep -q -- --nobranchprotection <<<"$usage"; then
  not_asked+=(--nobranchprotection)
fi
hardening=0
hardening-check "${not_asked[@]}" "$program" 2>/dev/null | sed '1d; s/^ /    /' || hardening=$?
check "hardening-check: PIE, stack protector, fortified functions, RELRO, BIND_NOW" \
  test "$hardening" -eq 0
check "a stack that is not executable (GNU_STACK RW)" \
  shows -l '\bGNU_STACK([[:space:]]+0x[0-9a-f]+){5}[[:space:]]+RW[[:space:]]+0x'
check "no compilers' version strings (.comment)" sh -c "! readelf -W -S '$program' | grep -q '\\.comment'"
exit $failed
