#!/usr/bin/env bash
# demo-uno.sh [BUILD [BOARD]]: the whole path of an owner of a board, without
# the board: an emulated one (BOARD a board of the board table,
# boards/boards.cmake, default its first; a board the emulator cannot tell
# from another is emulated as that one) with only its boot loader is
# flashed exactly as its users flash it, by tools/flash.sh (only the port
# differs), then the host runs against it in this terminal; when the host has
# ended, shows the pulses the motor got.
#
# The emulated chip keeps a real board's pace (avr-board --realtime): a move
# takes as long as on the board at its clock. DEMO_FAST=1 lets it run as
# fast as this machine can (`make demo-uno DEMO_FAST=1`).
set -euo pipefail
build=${1:-build}
board=${2:-}
root=$(pwd)

# What differs per board for the demo, from the board table as CMake wrote
# it for BUILD: its name, the emulated board and its boot loader, and the
# boot loader's wait. How it is flashed is the users' own command's
# (tools/flash.sh).
table=$build/boards/boards.sh
if [ ! -f "$table" ]; then
  echo "$table is missing: run make firmware first" >&2
  exit 1
fi
# shellcheck source=/dev/null
. "$table"
board=$(board_pick "$board" demo-uno.sh) || exit 2
title=$(board_fact "$board" title) emulated=$(board_fact "$board" emulated)
boot=$(board_fact "$board" boot) wait=$(board_fact "$board" boot_wait)
pace=(--realtime)
if [ "${DEMO_FAST:-0}" = 1 ]; then
  pace=()
fi
# shellcheck source=/dev/null
. "$root/tools/demo-lib.sh"
dir=$(mktemp -d "${TMPDIR:-/tmp}/commands-host-demo-uno.XXXXXX")
demo_start "$dir"

if [ ! -f "$build/firmware/$boot" ]; then
  echo "$build/firmware/$boot is missing: run make firmware first" >&2
  exit 1
fi
if ! command -v avrdude >/dev/null; then
  echo "avrdude is missing: apt-get install avrdude" >&2
  exit 1
fi

# The emulated board links its line at ./ttyACM0 in the demo's directory,
# where the host built for it looks; its application section is empty.
demo_board "$dir/board.out" "$build/sim/avr/avr-board" --board "$emulated" --link "$dir/ttyACM0" \
  --report "$dir/board.report" "${pace[@]}" --bootloader "$build/firmware/$boot"
for _ in $(seq 50); do
  grep -qs '^state=waiting' "$dir/board.report" && break
  demo_board_runs || { cat "$dir/board.out" >&2; exit 1; }
  sleep 0.1
done

# The users' command, run where build/ is at hand as in a clone; it prints
# the avrdude line it runs.
ln -s "$root/$build" "$dir/build"
echo "Flashing the emulated $title as its users flash it (make flash BOARD=$board PORT=./ttyACM0)."
echo "avrdude's ioctl(\"TIOCMGET\") errors below are harmless: the emulated port is a pty, without modem lines."
(cd "$dir" && "$root/tools/flash.sh" build "$board" ./ttyACM0)
echo
echo "Flashed. Starting the host: the board resets on its open and its boot loader"
echo "waits $wait before the firmware says X."

demo_host "$root/$build/commands-host-sim"
echo "The emulated $title says:"
cat "$dir/board.out"
