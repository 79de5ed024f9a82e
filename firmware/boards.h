// The boards the firmware is built for: each chip's block of facts, made
// from the board table (boards/boards.cmake) into the build tree's
// board_table.h. These are all that differs between the boards; the rest of
// the firmware is the same code for every board.
//
// A block holds the board's clock and the chip's top clock, the chip's
// names of the three interrupt vectors the firmware uses, the free pins of
// each port of the chip (a bit mask; a port the chip lacks has none), and the
// STEP, DIR and enable pins of the board's usual shield, as a port letter
// and a bit number as in the chip's datasheet.
//
// The build takes the block of the chip it compiles for (avr-g++ -mmcu):
// BOARD(FACT) is that block's FACT. settings.h makes the pins and the clock
// its defaults, and every one of them, the vector names too, can be given
// on the compiler's command line instead (-DSTEP_PORT=F ...). The host's
// compiler (the tests) gets the block of the first chip of the table.
#pragma once

#include "board_table.h"

#define BOARD(fact) BOARD_TABLE_##fact

// The interrupt vectors by the chip's names.
#ifndef RX_VECTOR
#define RX_VECTOR BOARD(RX_VECTOR)
#endif
#ifndef STEP_VECTOR
#define STEP_VECTOR BOARD(STEP_VECTOR)
#endif
#ifndef KEEPOUT_VECTOR
#define KEEPOUT_VECTOR BOARD(KEEPOUT_VECTOR)
#endif
