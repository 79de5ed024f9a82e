# shellcheck shell=bash
# demo-lib.sh: the frame of tools/demo.sh and tools/demo-uno.sh, which
# source it: a directory of the demo's own, where the board links its line at
# ./ttyACM0 (where the host built for it looks), the board's process ended and
# the directory removed at the end, and the host run there in this terminal.

# demo_start NAME: a fresh directory for the demo NAME in demo_dir, removed
# with the board (demo_board_pid, once set) when the script exits.
demo_start() {
  demo_dir=$(mktemp -d "${TMPDIR:-/tmp}/commands-host-$1.XXXXXX")
  demo_board_pid=
  trap demo_cleanup EXIT
}

# demo_stop_board: ends the board's process, if it runs, and waits for it.
demo_stop_board() {
  if [ -n "$demo_board_pid" ] && kill -0 "$demo_board_pid" 2>/dev/null; then
    kill -TERM "$demo_board_pid" 2>/dev/null || true
    wait "$demo_board_pid" 2>/dev/null || true
  fi
  demo_board_pid=
}

# demo_cleanup: the board ended and the demo's directory removed.
demo_cleanup() {
  demo_stop_board
  rm -rf "$demo_dir"
}

# demo_host HOST [REDIRECTION...]: runs the program HOST (an absolute path)
# in the demo's directory, in this terminal; then ends the board and says how
# the host ended. Its status in demo_status.
demo_host() {
  demo_status=0
  (cd "$demo_dir" && "$@") || demo_status=$?
  demo_stop_board
  echo
  echo "commands-host ended with status $demo_status."
}
