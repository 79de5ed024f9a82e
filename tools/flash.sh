#!/usr/bin/env bash
# flash.sh BUILD [BOARD [PORT]]: writes the firmware built in BUILD/firmware
# onto the board at PORT with avrdude, through the boot loader the board
# came with. BOARD is one of the table below (default uno); PORT defaults to
# the board's usual port, for the boards on the program's port the one BUILD
# was configured for. When avrdude fails, one line after its own messages
# says what to check.
set -euo pipefail
build=${1:?usage: flash.sh BUILD [BOARD [PORT]]}
board=${2:-uno}
port=${3:-}

# The boards and how their boot loaders are spoken to; "-" for the port: the
# program's. The Nanos' USB serial chips (CH340, FT232) are /dev/ttyUSB0;
# nano-old is a Nano with the old boot loader (ATmegaBOOT), at 57600 baud.
boards="\
uno       firmware.hex          atmega328p arduino 115200 -
mega2560  firmware-mega2560.hex atmega2560 wiring  115200 -
nano      firmware.hex          atmega328p arduino 115200 /dev/ttyUSB0
nano-old  firmware.hex          atmega328p arduino 57600  /dev/ttyUSB0"

row=$(awk -v board="$board" '$1 == board' <<<"$boards")
if [ -z "$row" ]; then
  echo "flash.sh: no board $board; BOARD is one of: $(awk '{print $1}' <<<"$boards" | tr '\n' ' ')" >&2
  exit 2
fi
read -r _ image part programmer baud usual_port <<<"$row"
if [ -z "$port" ]; then
  port=$usual_port
  if [ "$port" = - ]; then
    port=$(sed -n 's/^COMMANDS_HOST_PORT:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
    [ -n "$port" ] || { echo "flash.sh: $build is not configured: no port to flash at" >&2; exit 2; }
  fi
fi
hex=$build/firmware/$image
if [ ! -f "$hex" ]; then
  echo "flash.sh: $hex is missing: the firmware build made no image for $board" >&2
  exit 1
fi

command=(avrdude -p "$part" -c "$programmer" -P "$port" -b "$baud" -D -U "flash:w:$hex:i")
echo "${command[*]}"
status=0
"${command[@]}" || status=$?
[ "$status" -eq 0 ] && exit 0

if [ ! -e "$port" ]; then
  echo "flash.sh: there is no $port: plug the board in, or give its port with PORT=" \
       "(ls /dev/serial/by-id/ lists the boards plugged in)" >&2
elif [ ! -r "$port" ] || [ ! -w "$port" ]; then
  group=$(stat -L -c %G "$port")
  if [ "$group" != root ] && [ -n "$(find -L "$port" -maxdepth 0 -perm -g=rw)" ]; then
    echo "flash.sh: you may not open $port: join its group with sudo adduser $(id -un) $group," \
         "then log in again" >&2
  else
    echo "flash.sh: you may not open $port: only $(stat -L -c %U "$port") may" >&2
  fi
else
  echo "flash.sh: no $board boot loader answered on $port: check that BOARD= names the board" \
       "there (a Nano that fails as nano may be a nano-old) and that no other program" \
       "(commands-host, a serial terminal) holds $port" >&2
fi
exit "$status"
