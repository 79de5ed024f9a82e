#!/usr/bin/env bash
# The whole path of an owner of an Uno, without the Uno: an emulated one with
# only its boot loader is flashed with avrdude exactly as the README says
# (only -P differs), then the host runs against it in this terminal; when the
# host has ended, shows the pulses the motor got.
set -euo pipefail
build=${1:-build}
root=$(pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/commands-host-demo-uno.XXXXXX")
board_pid=
cleanup() {
  if [ -n "$board_pid" ] && kill -0 "$board_pid" 2>/dev/null; then
    kill -TERM "$board_pid" 2>/dev/null || true
    wait "$board_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

for file in "$build/firmware/optiboot_atmega328.hex" "$build/firmware/firmware.hex"; do
  if [ ! -f "$file" ]; then
    echo "$file is missing: run make firmware first" >&2
    exit 1
  fi
done
if ! command -v avrdude >/dev/null; then
  echo "avrdude is missing: apt-get install avrdude" >&2
  exit 1
fi

# The emulated Uno links its line at ./ttyACM0 in the demo's directory, where
# the host built for it looks; its application section is empty.
"$build/sim/avr/avr-board" --link "$dir/ttyACM0" --report "$dir/board.report" \
  --bootloader "$build/firmware/optiboot_atmega328.hex" 2>"$dir/board.out" &
board_pid=$!
for _ in $(seq 50); do
  grep -qs '^state=waiting' "$dir/board.report" && break
  kill -0 "$board_pid" 2>/dev/null || { cat "$dir/board.out" >&2; exit 1; }
  sleep 0.1
done

# The README's command, run where build/ is at hand as in a clone.
ln -s "$root/$build" "$dir/build"
command=(avrdude -p atmega328p -c arduino -P ./ttyACM0 -b 115200 -D
         -U flash:w:build/firmware/firmware.hex:i)
echo "Flashing the emulated Uno as the README says:"
echo "  ${command[*]}"
(cd "$dir" && "${command[@]}")
echo
echo "Flashed. Starting the host: the board resets on its open and its boot loader"
echo "waits about 1.4 s before the firmware says X."

status=0
(cd "$dir" && "$root/$build/commands-host-sim") || status=$?

kill -TERM "$board_pid" 2>/dev/null || true
wait "$board_pid" 2>/dev/null || true
board_pid=
echo
echo "commands-host ended with status $status."
echo "The emulated Uno says:"
grep -v 'unsupported check type' "$dir/board.out" || true
