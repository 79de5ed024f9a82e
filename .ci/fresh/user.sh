#!/bin/bash
# user.sh: run by check.sh as root inside a second fresh Debian tree (git,
# make, sudo, passwd and mount; empty package lists; a bare clone at /repo.git), the README's
# lines as a user who is not root and has sudo. In a clean clone: `make demo`
# prints the line that installs its packages; that line, run as printed; `make
# demo` again reaches its menu with no error before it. What the line
# installed is kept in /logs/demo.set for check.sh to hold against root's
# path (inside.sh). Then in a fresh clone: `sudo make demo` builds nothing and
# names the command to run; `make demo` as the user; `sudo make install`;
# `make demo` as the user once more; and every file of the clone is still the
# user's. Last, `make test` prints the line that installs the tests'
# packages, and that line is run: what the tree has gained since it was made
# and apt's whole download are `make test`'s figures on a fresh machine, kept
# in /logs/figures. The tests themselves are left to suite.sh.
set -euo pipefail
# shellcheck source=lib.sh
. /lib.sh
user=plotter
useradd -m "$user"
echo "$user ALL=(ALL) NOPASSWD: ALL" > /etc/sudoers.d/"$user"
as_user() { runuser -u "$user" -- "$@"; }
first=/home/$user/commands-host
second=/home/$user/second-clone
for clone in "$first" "$second"; do
  git clone -q /repo.git "$clone"
  chown -R "$user": "$clone"
done
echo "clones of $(git -C /repo.git log -1 --format='%h %s')"

# printed_line TARGET LOG: `make TARGET` as the user in the first clone, with
# its packages missing, must stop and print the one sudo line that installs
# them (its output in LOG); sets $line to that line.
printed_line() {
  local status=0
  begin "make $1 (the user)"
  as_user make -C "$first" "$1" < /dev/null > "$2" 2>&1 || status=$?
  result "$2"
  [ "$status" -ne 0 ] || fail "make $1 as a user without its packages went on" "$2"
  line=$(sed -n 's/^  \(sudo .*\)$/\1/p' "$2")
  [ -n "$line" ] || fail "make $1 as a user printed no sudo line" "$2"
  echo "   it printed: $line"
}
# run_line LOG [SET]: $line, run as printed (its output in LOG; what it
# installed in SET's list too, when given).
run_line() {
  begin "the line it printed"
  as_user bash -c "$line" > "$1" 2>&1 || fail "the printed line failed" "$1"
  result "$1" ${2:+"$2"}
}
# user_demo STEP CLONE LOG WHEN: `make demo < /dev/null` as the user in
# CLONE, as the step STEP (its output in LOG): it must end with status 0,
# its menu shown with no error before it (WHEN says when, in a failure).
user_demo() {
  local status=0
  begin "$1"
  as_user make -C "$2" demo < /dev/null > "$3" 2>&1 || status=$?
  result "$3"
  [ "$status" -eq 0 ] || fail "make demo $4 ended with status $status" "$3"
  demo_opens_clean "$3"
}

printed_line demo "$logs/demo-first.log"
run_line "$logs/line.log" demo

user_demo "make demo < /dev/null" "$first" "$logs/demo.log" "once its packages were in"

begin "sudo make demo (a fresh clone)"
status=0
as_user sudo make -C "$second" demo < /dev/null > "$logs/sudo-demo.log" 2>&1 || status=$?
result "$logs/sudo-demo.log"
[ "$status" -ne 0 ] || fail "sudo make demo in the user's clone went on" "$logs/sudo-demo.log"
grep -qF "run  make demo  as $user, without sudo" "$logs/sudo-demo.log" ||
  fail "sudo make demo did not name the command to run" "$logs/sudo-demo.log"
[ ! -e "$second/build" ] || fail "sudo make demo made build/ in the user's clone" "$logs/sudo-demo.log"

user_demo "make demo < /dev/null (there)" "$second" "$logs/demo-second.log" "after sudo make demo"

begin "sudo make install"
status=0
as_user sudo make -C "$second" install > "$logs/sudo-install.log" 2>&1 || status=$?
result "$logs/sudo-install.log"
[ "$status" -eq 0 ] || fail "sudo make install ended with status $status" "$logs/sudo-install.log"
[ -f /usr/local/bin/commands-host ] ||
  fail "sudo make install installed no /usr/local/bin/commands-host" "$logs/sudo-install.log"

user_demo "make demo < /dev/null (again)" "$second" "$logs/demo-third.log" \
  "after sudo make install"
others=$(find "$first" "$second" ! -user "$user" | head -n 5)
[ -z "$others" ] || fail "files in the user's clones that are not the user's: $others"

printed_line test "$logs/test-first.log"
run_line "$logs/test-line.log"
figure test "$(installed | comm -13 "$logs/fresh" - | wc -l)" "$(download_mb "$logs"/*.log)"

the_summary
