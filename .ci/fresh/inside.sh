#!/bin/bash
# inside.sh: run by check.sh as root inside a fresh Debian tree that has only
# git, make, sudo, passwd and mount, with a bare clone at /repo.git. In a clean
# clone, in this order: `make run` as a user who is not root (it must name
# the packages to install and stop), then as root the first `make demo`
# with its input at its end (it installs its packages, builds, and shows the
# menu), `make run` (the program shows its waiting line: there is no board),
# `make flash` (no board answers), `make package`, the .deb installed with apt
# and checked by lintian, `make install`. Each command installs what it
# needs; what it installed, apt's download and the time to its first result
# are shown at the end. What `make demo` installed is kept in /logs/demo.set
# for check.sh to hold against the user's path (user.sh), and its packages,
# download and time to the menu in /logs/figures.
set -euo pipefail
# shellcheck source=lib.sh
. /lib.sh
clone=/root/commands-host
WaitingLine="Waiting for 'X' from Arduino (Arduino pluged in?)..."

git clone -q /repo.git "$clone"
echo "clone of $(git -C "$clone" log -1 --format='%h %s')"

# A user who is not root is told what to install, and nothing is run.
useradd -m plotter
git clone -q /repo.git /home/plotter/commands-host
chown -R plotter: /home/plotter/commands-host
begin "make run (not root)"
status=0
runuser -u plotter -- make -C /home/plotter/commands-host run > "$logs/run-user.log" 2>&1 ||
  status=$?
result "$logs/run-user.log"
[ "$status" -ne 0 ] || fail "make run as a user without cmake succeeded" "$logs/run-user.log"
grep -q '^  sudo apt-get update && sudo apt-get install -y --no-install-recommends .*cmake' \
  "$logs/run-user.log" ||
  fail "make run as a user names no packages to install" "$logs/run-user.log"
! grep -q 'No such file or directory' "$logs/run-user.log" ||
  fail "make run as a user ran a missing program" "$logs/run-user.log"

begin "make demo < /dev/null"
status=0
: > "$logs/demo.log"
make -C "$clone" demo < /dev/null > "$logs/demo.log" 2>&1 & demo_pid=$!
menu_seconds=$(time_to_text "$logs/demo.log" "$MenuTitle" "$demo_pid") || menu_seconds=
wait "$demo_pid" || status=$?
result "$logs/demo.log" demo
[ "$status" -eq 0 ] || fail "make demo ended with status $status" "$logs/demo.log"
[ -n "$menu_seconds" ] || fail "make demo showed no menu" "$logs/demo.log"
demo_opens_clean "$logs/demo.log"
figure demo "$last_added" "$last_mb" "$menu_seconds"

# The program waits for a board for ever: on a terminal of its own (script),
# in a session of its own, ended by its process group.
begin "make run"
: > "$logs/run.log"
setsid script -qefc "make -C $clone run" "$logs/run.log" < /dev/null > /dev/null 2>&1 &
run_pid=$!
time_to_text "$logs/run.log" "$WaitingLine" "$run_pid" > /dev/null ||
  fail "make run ended without the waiting line" "$logs/run.log"
result "$logs/run.log"
grep -qF "Last error: init_serialport: Unable to open port " "$logs/run.log" ||
  fail "the program did not say that its port would not open" "$logs/run.log"
kill -0 "$run_pid" 2>/dev/null || fail "the program did not wait for its board" "$logs/run.log"
kill -TERM -- "-$run_pid"
wait "$run_pid" 2>/dev/null || true

begin "make flash (no board)"
status=0
make -C "$clone" flash > "$logs/flash.log" 2>&1 || status=$?
result "$logs/flash.log"
[ -f "$clone/build/firmware/firmware.hex" ] || fail "make flash built no firmware" "$logs/flash.log"
[ "$status" -ne 0 ] || fail "make flash succeeded with no board" "$logs/flash.log"
command -v avrdude >/dev/null || fail "make flash did not install avrdude" "$logs/flash.log"
grep -q '^flash.sh: .*/dev/ttyACM0' "$logs/flash.log" ||
  fail "make flash did not say what to check" "$logs/flash.log"

begin "make package"
status=0
make -C "$clone" package > "$logs/package.log" 2>&1 || status=$?
result "$logs/package.log"
[ "$status" -eq 0 ] || fail "make package ended with status $status" "$logs/package.log"
debs=("$clone"/build/commands-host_*.deb)
[ -f "${debs[0]}" ] || fail "make package made no .deb" "$logs/package.log"

begin "apt-get install ./build/*.deb"
apt-get install -y "${debs[@]}" > "$logs/install.log" 2>&1 ||
  fail "the package does not install" "$logs/install.log"
result "$logs/install.log"
[ -x /usr/bin/commands-host ] || fail "the package installed no /usr/bin/commands-host"

begin "lintian (the check's own)"
{ apt-get install -y --no-install-recommends lintian &&
  lintian --pedantic --display-info --fail-on error,warning "${debs[@]}"; } > "$logs/lintian.log" 2>&1 ||
  fail "lintian finds fault with the package" "$logs/lintian.log"
result "$logs/lintian.log"
grep -v '^\(Reading\|Building\|Get:\|Fetched\|Selecting\|Preparing\|Unpacking\|Setting up\|Processing\)' \
  "$logs/lintian.log" | grep '^[EWIPN]: ' || true

begin "make install"
status=0
make -C "$clone" install > "$logs/make-install.log" 2>&1 || status=$?
result "$logs/make-install.log"
[ "$status" -eq 0 ] || fail "make install ended with status $status" "$logs/make-install.log"
for file in /usr/local/bin/commands-host /usr/local/share/man/man1/commands-host.1; do
  [ -f "$file" ] || fail "make install installed no $file" "$logs/make-install.log"
done

the_summary
