#!/usr/bin/env bash
# Runs the host against the simulated board in this terminal; when the host
# has ended, shows where the simulated motor stands.
set -euo pipefail
build=${1:-build}
# shellcheck source=/dev/null
. "$(dirname "$0")/demo-lib.sh"
dir=$(mktemp -d "${TMPDIR:-/tmp}/commands-host-demo.XXXXXX")
demo_start "$dir"

# The simulated board links its line at ./ttyACM0 in the demo's directory,
# where the host built for it looks; it boots for a second, then sends 'X'.
# Its messages come through a pipe: the first says that the line is linked,
# the last where the motor stands.
mkfifo "$dir/board.out"
demo_board "$dir/board.out" "$build/sim/board-sim" --link "$dir/ttyACM0" --boot-ms 1000 \
  --rate 4000 --log "$dir/board.log"
exec 3<"$dir/board.out"
linked=
read -r -t 10 -u 3 linked || true
if [[ $linked != *" linked at $dir/ttyACM0" ]]; then
  echo "The simulated board did not start:" >&2
  printf '%s\n' "$linked" >&2
  exit 1
fi

demo_host "$(pwd)/$build/commands-host-sim" 3<&-
echo "The simulated board says:"
cat <&3
