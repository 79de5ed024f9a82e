# shellcheck shell=bash
# demo-lib.sh: the frame of tools/demo.sh and tools/demo-uno.sh, which
# source it: a directory of the demo's own, where the board links its line at
# ./ttyACM0 (where the host built for it looks), the board's process ended and
# the directory removed when the script exits, and the host run there in this
# terminal.

# demo_start DIR: DIR (the demo's, made by mktemp -d) and the board, once
# started, go when the script exits.
demo_start() {
  demo_dir=$1
  demo_board_pid=
  trap demo_cleanup EXIT
}

# demo_board ERRORS COMMAND...: starts the board, COMMAND, in the background,
# its stderr into the file or pipe ERRORS.
demo_board() {
  local errors=$1
  shift
  "$@" 2>"$errors" &
  demo_board_pid=$!
}

# demo_board_runs: true while the board's process runs.
demo_board_runs() {
  [ -n "$demo_board_pid" ] && kill -0 "$demo_board_pid" 2>/dev/null
}

# demo_stop_board: ends the board's process, if it runs, and waits for it.
demo_stop_board() {
  if demo_board_runs; then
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

# demo_host HOST: runs the program HOST (an absolute path) in the demo's
# directory, in this terminal; then ends the board and says how the host
# ended.
demo_host() {
  local status=0
  (cd "$demo_dir" && "$@") || status=$?
  demo_stop_board
  echo
  echo "commands-host ended with status $status."
}
