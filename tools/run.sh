#!/usr/bin/env bash
# run.sh PROGRAM [ARG...]: runs PROGRAM in this terminal as a job of its own,
# the terminal's foreground process group, so that the signals of the keys
# (Ctrl-C, Ctrl-\) reach the program alone and not the make that started it,
# which only sees how it ended. A stop (Ctrl-Z) stops the make too, and the
# shell's fg continues both. Exits as PROGRAM did; with no terminal, runs it.
set -euo pipefail
[ -t 0 ] || exec "$@"
set -m
status=0
"$@" || status=$?
# Stopped (128 + SIGTSTP, SIGSTOP, SIGTTIN or SIGTTOU): the make stops too,
# then the program goes on in the foreground.
while [ -n "$(jobs -s)" ]; do
  kill -STOP 0
  status=0
  fg %% >/dev/null || status=$?
done
exit "$status"
