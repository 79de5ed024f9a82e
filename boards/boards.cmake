# The boards: every fact of a controller board that the firmware, the
# emulated board, flashing and the docs use, each written once, here.
#
# From this file CMake writes into BUILD/boards/ (boards_write.cmake, with
# the fixed text of each file in templates/):
#  - board_table.h: the firmware's pins, clock and vectors of each chip
#    (firmware/boards.h) and avr-board's rows (sim/avr/board_models.cpp);
#  - boards.sh: the boards' facts that tools/flash.sh and tools/demo-uno.sh
#    read;
#  - the boards table and the avrdude lines of docs/hardware.md and the boot
#    loaders' table of docs/firmware.md; the test board_table_docs checks
#    that the docs hold them, and `cmake --build build --target board-docs`
#    writes them there.
# firmware/CMakeLists.txt builds one firmware image per chip and the boot
# loaders from it.
#
# To add a board:
#  1. its chip with board_chip(), unless it is here: the firmware needs the
#     chip's vector names and free pins, the emulator the rest, the check of
#     the boards' pins its Arduino pins (its variant's pins_arduino.h);
#  2. its boot loader with board_boot_loader(), unless it is here;
#  3. one board() line; the first board is the one `make flash` takes when
#     no BOARD is given, and the host's compiler (the tests) gets the pins of
#     the first board of the first chip;
#  4. its row in the tests' own table (tests/harness/avr_board.hpp: pins,
#     boot section, rates, written there again so that a wrong row here
#     fails a test), then `cmake --build build --target board-docs`.
include_guard(DIRECTORY)

# board_row_keep(PREFIX WHAT NAME KEY...): in a row function, after
# cmake_parse_arguments(... arg ...): each KEY of the row as PREFIX_NAME_KEY
# where the table is read; a KEY the row lacks stops the configure, naming
# WHAT and NAME.
macro(board_row_keep prefix what name)
  foreach(key ${ARGN})
    if(NOT DEFINED arg_${key})
      message(FATAL_ERROR "boards.cmake: ${what} ${name} has no ${key}")
    endif()
    set(${prefix}_${name}_${key} "${arg_${key}}" PARENT_SCOPE)
  endforeach()
endmacro()

# board_chip(MCU MACRO M IMAGE NAME TOP_CLOCK HZ FLASH_END ADDRESS
#            FREE_PINS LETTER MASK... ARDUINO_PINS RUN... ARDUINO_A0 DN
#            RX_VECTOR NAME NUMBER STEP_VECTOR NAME NUMBER
#            KEEPOUT_VECTOR NAME NUMBER VECTOR_COUNT N LEVEL_INTERRUPTS N):
# a chip as avr-gcc names it (-mmcu=MCU, the macro M it defines); the
# firmware image NAME.elf/.hex built for it; its top clock; the end of its
# flash; each port with its pins free for the driver (a bit mask: not the
# serial line, the crystal or reset); the port pins of its Arduino pins D0,
# D1 and on, as runs in that order (PE0-1 is D0 PE0, D1 PE1; PD3-0 counts
# down), and the Arduino pin that A0 is (A1 the next); the numbers and
# avr-libc's names of the
# interrupt vectors the firmware uses (the receive complete of USART0, the
# step timer's compare A and B); the vectors in all, the reset's included;
# how many external interrupts libsimavr triggers on a low level.
function(board_chip mcu)
  cmake_parse_arguments(PARSE_ARGV 1 arg ""
    "MACRO;IMAGE;TOP_CLOCK;FLASH_END;ARDUINO_A0;VECTOR_COUNT;LEVEL_INTERRUPTS"
    "FREE_PINS;ARDUINO_PINS;RX_VECTOR;STEP_VECTOR;KEEPOUT_VECTOR")
  board_row_keep(CHIP "the chip" ${mcu} MACRO IMAGE TOP_CLOCK FLASH_END FREE_PINS ARDUINO_PINS
                 ARDUINO_A0 RX_VECTOR STEP_VECTOR KEEPOUT_VECTOR VECTOR_COUNT LEVEL_INTERRUPTS)
  set(BOARD_CHIPS ${BOARD_CHIPS} ${mcu} PARENT_SCOPE)
endfunction()

# board_boot_loader(NAME TITLE T SOURCE FILE MAKE ARGUMENT... BUILT FILE
#                   SECTION ADDRESS BAUD RATE UBRR DIVIDER DOUBLE_SPEED 0|1
#                   WAIT TEXT): the boot loader built as NAME.hex by `make
# ARGUMENT...` in a copy of the folder of FILE among the boot loaders' sources
# (Debian's arduino-core-avr), which writes BUILT there; the boot section it
# sits in (the byte address its board's BOOTSZ fuses set); the rate of its
# USART as named, the divider it sets for it and whether it sets U2X0; its
# wait for a flasher after a reset, as the demo says it.
function(board_boot_loader name)
  cmake_parse_arguments(PARSE_ARGV 1 arg ""
    "TITLE;SOURCE;BUILT;SECTION;BAUD;UBRR;DOUBLE_SPEED;WAIT" "MAKE")
  board_row_keep(BOOT "the boot loader" ${name} TITLE SOURCE MAKE BUILT SECTION BAUD UBRR
                 DOUBLE_SPEED WAIT)
  set(BOARD_BOOT_LOADERS ${BOARD_BOOT_LOADERS} ${name} PARENT_SCOPE)
endfunction()

# board(NAME TITLE T DOC_TITLE T CHIP MCU CLOCK HZ SHIELD S
#       STEP ARDUINO PIN DIR ARDUINO PIN ENABLE ARDUINO PIN
#       BOOT_LOADER B PROGRAMMER P AVRDUDE_FLAGS FLAG... PORT PATH|program
#       USB_CHIP TEXT EMULATED NAME): a board as the user names it (make
# flash BOARD=NAME), as messages and the docs name it; its chip and clock;
# the STEP, DIR and ENABLE pins of its usual shield's X axis, each as the
# board's pin name and as port letter and bit (PD2); its boot loader and
# avrdude's programmer and flags for it; its usual port (program: the one
# the program is built for); its USB serial chip and the Linux driver, for
# the docs; the board avr-board emulates for it (itself, or one the emulator
# cannot tell from it).
function(board name)
  cmake_parse_arguments(PARSE_ARGV 1 arg ""
    "TITLE;DOC_TITLE;CHIP;CLOCK;SHIELD;BOOT_LOADER;PROGRAMMER;PORT;USB_CHIP;EMULATED"
    "STEP;DIR;ENABLE;AVRDUDE_FLAGS")
  board_row_keep(BOARD "the board" ${name} TITLE DOC_TITLE CHIP CLOCK SHIELD STEP DIR ENABLE
                 BOOT_LOADER PROGRAMMER AVRDUDE_FLAGS PORT USB_CHIP EMULATED)
  if(NOT arg_CHIP IN_LIST BOARD_CHIPS)
    message(FATAL_ERROR "boards.cmake: the board ${name} has the chip ${arg_CHIP}, not one of "
                        "board_chip()'s")
  endif()
  if(NOT arg_BOOT_LOADER IN_LIST BOARD_BOOT_LOADERS)
    message(FATAL_ERROR "boards.cmake: the board ${name} has the boot loader ${arg_BOOT_LOADER}, "
                        "not one of board_boot_loader()'s")
  endif()
  foreach(key STEP DIR ENABLE)
    board_arduino_pin_check(${name} ${key} ${arg_CHIP} ${arg_${key}})
  endforeach()
  set(BOARDS ${BOARDS} ${name} PARENT_SCOPE)
endfunction()

# board_arduino_pin_check(NAME KEY MCU ARDUINO PIN): stops the configure when
# the Arduino pin ARDUINO (D55, A1) of the board NAME's KEY is not the port
# pin PIN (PF1) on the chip MCU, naming the one it is.
function(board_arduino_pin_check name key mcu arduino pin)
  set(pins)
  foreach(run ${CHIP_${mcu}_ARDUINO_PINS})
    if(NOT run MATCHES "^P([A-L])([0-7])(-([0-7]))?$")
      message(FATAL_ERROR "boards.cmake: the chip ${mcu}'s ARDUINO_PINS has ${run}, no run of "
                          "port pins (PD0-7, PC7-0, PG5)")
    endif()
    set(letter ${CMAKE_MATCH_1})
    set(bit ${CMAKE_MATCH_2})
    set(last ${CMAKE_MATCH_2})
    if(NOT CMAKE_MATCH_4 STREQUAL "")
      set(last ${CMAKE_MATCH_4})
    endif()
    set(step 1)
    if(last LESS bit)
      set(step -1)
    endif()
    list(APPEND pins P${letter}${bit})
    while(NOT bit EQUAL last)
      math(EXPR bit "${bit} + ${step}")
      list(APPEND pins P${letter}${bit})
    endwhile()
  endforeach()
  if(arduino MATCHES "^D([0-9]+)$")
    set(number ${CMAKE_MATCH_1})
  elseif(arduino MATCHES "^A([0-9]+)$")
    set(analog ${CMAKE_MATCH_1})
    string(REGEX REPLACE "^D" "" a0 "${CHIP_${mcu}_ARDUINO_A0}")
    math(EXPR number "${a0} + ${analog}")
  else()
    message(FATAL_ERROR "boards.cmake: the board ${name}'s ${key} is ${arduino}, no Arduino pin "
                        "(D2, A0)")
  endif()
  list(LENGTH pins count)
  if(number GREATER_EQUAL count)
    math(EXPR top "${count} - 1")
    message(FATAL_ERROR "boards.cmake: the board ${name}'s ${key} is ${arduino}, which the "
                        "${mcu} has not (its pins are D0 to D${top})")
  endif()
  list(GET pins ${number} wanted)
  if(NOT pin STREQUAL wanted)
    message(FATAL_ERROR "boards.cmake: the board ${name}'s ${key} is ${arduino}, which is "
                        "${wanted} on the ${mcu}, not ${pin}")
  endif()
endfunction()

set(BOARD_CHIPS)
set(BOARD_BOOT_LOADERS)
set(BOARDS)

# Chips (pins and vectors from the chips' datasheets, Arduino pins from
# arduino-core-avr's variants/standard and variants/mega pins_arduino.h). The
# ATmega328P's port C has no PC7 and its PC6 is reset, PB6 and PB7 carry the
# crystal, PD0 and PD1 the serial line. The ATmega2560 has ports A to L (no
# I) of eight pins but six on G; PE0 and PE1 carry the serial line. The
# ATmega1280 is the ATmega2560 with half its flash: the same ports, vectors
# and Arduino pins (the mega variant).
board_chip(atmega328p
  MACRO __AVR_ATmega328P__ IMAGE firmware TOP_CLOCK 20000000 FLASH_END 0x8000
  FREE_PINS B 0x3F C 0x3F D 0xFC ARDUINO_PINS PD0-7 PB0-5 PC0-5 ARDUINO_A0 D14
  RX_VECTOR USART_RX_vect 18 STEP_VECTOR TIMER1_COMPA_vect 11
  KEEPOUT_VECTOR TIMER1_COMPB_vect 12 VECTOR_COUNT 26 LEVEL_INTERRUPTS 2)
board_chip(atmega2560
  MACRO __AVR_ATmega2560__ IMAGE firmware-mega2560 TOP_CLOCK 16000000 FLASH_END 0x40000
  FREE_PINS A 0xFF B 0xFF C 0xFF D 0xFF E 0xFC F 0xFF G 0x3F H 0xFF J 0xFF K 0xFF L 0xFF
  ARDUINO_PINS PE0-1 PE4-5 PG5 PE3 PH3-6 PB4-7 PJ1-0 PH1-0 PD3-0 PA0-7 PC7-0 PD7 PG2-0 PL7-0
               PB3-0 PF0-7 PK0-7
  ARDUINO_A0 D54
  RX_VECTOR USART0_RX_vect 25 STEP_VECTOR TIMER1_COMPA_vect 17
  KEEPOUT_VECTOR TIMER1_COMPB_vect 18 VECTOR_COUNT 57 LEVEL_INTERRUPTS 8)
board_chip(atmega1280
  MACRO __AVR_ATmega1280__ IMAGE firmware-mega1280 TOP_CLOCK 16000000 FLASH_END 0x20000
  FREE_PINS A 0xFF B 0xFF C 0xFF D 0xFF E 0xFC F 0xFF G 0x3F H 0xFF J 0xFF K 0xFF L 0xFF
  ARDUINO_PINS PE0-1 PE4-5 PG5 PE3 PH3-6 PB4-7 PJ1-0 PH1-0 PD3-0 PA0-7 PC7-0 PD7 PG2-0 PL7-0
               PB3-0 PF0-7 PK0-7
  ARDUINO_A0 D54
  RX_VECTOR USART0_RX_vect 25 STEP_VECTOR TIMER1_COMPA_vect 17
  KEEPOUT_VECTOR TIMER1_COMPB_vect 18 VECTOR_COUNT 57 LEVEL_INTERRUPTS 8)

# Boot loaders (sections from arduino-core-avr's boards.txt, the waits as
# measured on the emulated chips):
#  - Optiboot, the Uno's: the .hex in the package was built with another
#    compiler and runs past the end of the flash; OPTIMIZE keeps it within
#    the 512 bytes of its section, with -fno-jump-tables for avr-gcc 14,
#    whose jump table for the command switch makes it 522 bytes (504
#    without; 506 on avr-gcc 5.4);
#  - stk500v2, the Mega 2560's (it differs from the package's .hex only in
#    the build date it holds);
#  - ATmegaBOOT, the old boot loader of the Nano, 2 KB (the same bytes as the
#    package's .hex); 57600 baud is 58824 in truth;
#  - ATmegaBOOT for the Mega 1280, 4 KB, at the same rate (on Debian 12 the
#    same bytes as the package's .hex; Debian 13's .hex was linked from the
#    ATmega328P's object and answers with its signature).
board_boot_loader(optiboot_atmega328
  TITLE Optiboot SOURCE optiboot/optiboot.c BUILT optiboot_atmega328.hex
  MAKE atmega328 "OPTIMIZE=-Os -fno-inline-small-functions -fno-split-wide-types -mshort-calls -ffunction-sections -fno-move-loop-invariants -fno-jump-tables"
  SECTION 0x7E00 BAUD 115200 UBRR 16 DOUBLE_SPEED 1 WAIT "about 1.4 s")
board_boot_loader(stk500v2_atmega2560
  TITLE stk500v2 SOURCE stk500v2/stk500boot.c BUILT stk500boot_v2_mega2560.hex MAKE mega2560
  SECTION 0x3E000 BAUD 115200 UBRR 16 DOUBLE_SPEED 1 WAIT "about 0.8 s")
board_boot_loader(atmegaboot_atmega328
  TITLE ATmegaBOOT SOURCE atmega/ATmegaBOOT_168.c BUILT ATmegaBOOT_168_atmega328.hex
  MAKE atmega328
  SECTION 0x7800 BAUD 57600 UBRR 16 DOUBLE_SPEED 0 WAIT "about 1.3 s")
board_boot_loader(atmegaboot_atmega1280
  TITLE ATmegaBOOT SOURCE atmega/ATmegaBOOT_168.c BUILT ATmegaBOOT_168_atmega1280.hex MAKE mega
  SECTION 0x1F000 BAUD 57600 UBRR 16 DOUBLE_SPEED 0 WAIT "about 1.3 s")

# Boards (pins from the shields' schematics; each Arduino pin is checked
# against its chip's ARDUINO_PINS). The Nanos' USB serial chips are /dev/ttyUSB0; Nanos
# made since 2018 come with Optiboot, which the emulator cannot tell from the
# Uno's. The Duemilanove is the Uno's shape with an FT232RL and the old Nano's
# boot loader, which the emulator cannot tell from that Nano. The Mega 1280
# came with an FT232RL too (the 16U2 came with the Mega 2560).
board(uno
  TITLE Uno DOC_TITLE "Arduino Uno" CHIP atmega328p CLOCK 16000000
  SHIELD "CNC shield V3" STEP D2 PD2 DIR D5 PD5 ENABLE D8 PB0
  BOOT_LOADER optiboot_atmega328 PROGRAMMER arduino AVRDUDE_FLAGS -D PORT program
  USB_CHIP "ATmega16U2 (`cdc_acm`)" EMULATED uno)
board(mega2560
  TITLE "Mega 2560" DOC_TITLE "Arduino Mega 2560" CHIP atmega2560 CLOCK 16000000
  SHIELD "RAMPS 1.4" STEP D54 PF0 DIR D55 PF1 ENABLE D38 PD7
  BOOT_LOADER stk500v2_atmega2560 PROGRAMMER wiring AVRDUDE_FLAGS -D PORT program
  USB_CHIP "ATmega16U2 (`cdc_acm`)" EMULATED mega2560)
board(nano
  TITLE Nano DOC_TITLE "Arduino Nano (Optiboot)" CHIP atmega328p CLOCK 16000000
  SHIELD "CNC shield for the Nano" STEP D2 PD2 DIR D5 PD5 ENABLE D8 PB0
  BOOT_LOADER optiboot_atmega328 PROGRAMMER arduino AVRDUDE_FLAGS -D PORT /dev/ttyUSB0
  USB_CHIP "FT232R (`ftdi_sio`) or CH340 (`ch341`)" EMULATED uno)
board(nano-old
  TITLE "Nano with the old boot loader" DOC_TITLE "Arduino Nano with the old boot loader"
  CHIP atmega328p CLOCK 16000000
  SHIELD "CNC shield for the Nano" STEP D2 PD2 DIR D5 PD5 ENABLE D8 PB0
  BOOT_LOADER atmegaboot_atmega328 PROGRAMMER arduino AVRDUDE_FLAGS -D PORT /dev/ttyUSB0
  USB_CHIP "FT232R (`ftdi_sio`) or CH340 (`ch341`)" EMULATED nano-old)
board(duemilanove
  TITLE Duemilanove DOC_TITLE "Arduino Duemilanove" CHIP atmega328p CLOCK 16000000
  SHIELD "CNC shield V3" STEP D2 PD2 DIR D5 PD5 ENABLE D8 PB0
  BOOT_LOADER atmegaboot_atmega328 PROGRAMMER arduino AVRDUDE_FLAGS -D PORT /dev/ttyUSB0
  USB_CHIP "FT232RL (`ftdi_sio`)" EMULATED nano-old)
board(mega1280
  TITLE "Mega 1280" DOC_TITLE "Arduino Mega 1280" CHIP atmega1280 CLOCK 16000000
  SHIELD "RAMPS 1.4" STEP D54 PF0 DIR D55 PF1 ENABLE D38 PD7
  BOOT_LOADER atmegaboot_atmega1280 PROGRAMMER arduino AVRDUDE_FLAGS -D PORT /dev/ttyUSB0
  USB_CHIP "FT232RL (`ftdi_sio`)" EMULATED mega1280)

include(${CMAKE_CURRENT_LIST_DIR}/boards_write.cmake)
