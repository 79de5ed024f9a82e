#!/usr/bin/env bash
# uninstall_test.sh BUILD TOOL: BUILD installed twice into a scratch root
# (DESTDIR), where /usr/local/bin and a file in it were there before, then
# TOOL (tools/uninstall.sh) run with the build folder out of sight, must leave
# the scratch root as it was: the installed files gone, the folders the
# install made gone, the folder and the file that were there kept.
set -euo pipefail
build=$1
tool=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAILED: $*" >&2; find "$root" >&2; exit 1; }
mkdir -p "$root/usr/local/bin"
echo kept > "$root/usr/local/bin/other-program"
before=$(cd "$root" && find . | sort)

for _ in 1 2; do
  DESTDIR=$root cmake --install "$build" --prefix /usr/local >/dev/null
done
record=$root/usr/local/share/commands-host/installed.txt
[ -x "$root/usr/local/bin/commands-host" ] || fail "commands-host was not installed"
grep -qx /usr/local/bin/commands-host "$record" || fail "the record lacks commands-host"
grep -qx /usr/local/lib/udev/rules.d/ "$record" || fail "the record lacks the udev folder"
grep -q "^/usr/local/bin/$" "$record" && fail "the record claims /usr/local/bin, which was there"
grep -q "$root" "$record" && fail "the record holds DESTDIR"

# As after `make clean`: the tool finds the prefix in no build folder.
DESTDIR=$root "$tool" /usr/local
after=$(cd "$root" && find . | sort)
[ "$after" = "$before" ] || fail "left behind: $(comm -13 <(echo "$before") <(echo "$after") | paste -s -d ' ')"
[ "$(cat "$root/usr/local/bin/other-program")" = kept ] || fail "the file that was there"
DESTDIR=$root "$tool" /usr/local | grep -q '^Nothing to uninstall' || fail "a second uninstall"
echo "installed, uninstalled: nothing left"
