#!/usr/bin/env bash
# flash.sh BUILD [BOARD [PORT]]: writes the firmware built in BUILD/firmware
# onto the board at PORT with avrdude, through the boot loader the board
# came with. BOARD is a board of the board table (boards/boards.cmake;
# default its first); PORT defaults to the board's usual port, for the
# boards on the program's port the one BUILD was configured for. When
# avrdude fails, one line after its own messages says what to check.
set -euo pipefail
build=${1:?usage: flash.sh BUILD [BOARD [PORT]]}
board=${2:-}
port=${3:-}

# The boards, their images and how their boot loaders are spoken to, as
# CMake wrote them for BUILD.
table=$build/boards/boards.sh
if [ ! -f "$table" ]; then
  echo "flash.sh: $build is not configured: no board table at $table (make firmware)" >&2
  exit 2
fi
# shellcheck source=/dev/null
. "$table"
board=$(board_pick "$board" flash.sh) || exit 2
image=$(board_fact "$board" image)
part=$(board_fact "$board" part)
programmer=$(board_fact "$board" programmer)
baud=$(board_fact "$board" baud)
read -r -a flags <<<"$(board_fact "$board" flags)"
port=${port:-$(board_fact "$board" port)}
if [ "$port" = program ]; then
  # The port the program is built for, from BUILD's cache.
  port=$(cmake -N -L "$build" | sed -n 's/^COMMANDS_HOST_PORT:STRING=//p')
fi
hex=$build/firmware/$image
if [ ! -f "$hex" ]; then
  echo "flash.sh: $hex is missing: the firmware build made no image for $board" >&2
  exit 1
fi

# A port that is not there or that this user may not open is named before
# avrdude runs: avrdude's stk500v2 programmer (the Mega's wiring) does not stop
# when it cannot open its port, it goes on trying at full CPU.
if [ ! -e "$port" ]; then
  echo "flash.sh: there is no $port: plug the board in, or give its port with PORT=" \
       "(ls -l /dev/serial/by-id/ lists the boards plugged in)" >&2
  exit 1
fi
if [ ! -r "$port" ] || [ ! -w "$port" ]; then
  group=$(stat -L -c %G "$port")
  if [ "$group" != root ] && [ -n "$(find -L "$port" -maxdepth 0 -perm -g=rw)" ]; then
    echo "flash.sh: you may not open $port: join its group with sudo adduser $(id -un) $group," \
         "then log in again" >&2
  else
    echo "flash.sh: you may not open $port: only $(stat -L -c %U "$port") may" >&2
  fi
  exit 1
fi

command=(avrdude -p "$part" -c "$programmer" -P "$port" -b "$baud" "${flags[@]}" -U "flash:w:$hex:i")
echo "${command[*]}"
status=0
"${command[@]}" || status=$?
[ "$status" -eq 0 ] && exit 0
# The other boards on the same chip, which differ in their boot loaders
# (boards: the table's names, from boards.sh).
others=
# shellcheck disable=SC2154
for other in $boards; do
  if [ "$other" != "$board" ] && [ "$(board_fact "$other" part)" = "$part" ]; then
    others+=${others:+, }$other
  fi
done
echo "flash.sh: no $board boot loader answered on $port: check that BOARD= names the board" \
     "there${others:+ (a board with the $part may be one of $others)} and that no other program" \
     "(commands-host, a serial terminal) holds $port" >&2
exit "$status"
