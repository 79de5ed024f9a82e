// The boards the firmware is built for, one block of facts each. These are
// all that differs between them; the rest of the firmware is the same code
// for every board.
//
//   board               chip        clock   X axis of     STEP      DIR       enable
//   Arduino Uno, Nano   ATmega328P  16 MHz  CNC shield V3 D2  PD2   D5  PD5   D8  PB0
//   Arduino Mega 2560   ATmega2560  16 MHz  RAMPS 1.4     D54 PF0   D55 PF1   D38 PD7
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
// tests read the blocks by their names.
#pragma once

// Arduino Uno or Nano. Arduino pins D0..D7 are PD0..PD7, D8..D13 PB0..PB5,
// A0..A5 PC0..PC5. Not free: the serial line (PD0, PD1), the crystal (PB6,
// PB7) and reset (PC6).
#define UNO_F_CPU 16000000UL
#define UNO_MAX_F_CPU 20000000UL
#define UNO_RX_VECTOR USART_RX_vect
#define UNO_STEP_VECTOR TIMER1_COMPA_vect
#define UNO_KEEPOUT_VECTOR TIMER1_COMPB_vect
#define UNO_PINS_B 0x3F
#define UNO_PINS_C 0x3F
#define UNO_PINS_D 0xFC
#define UNO_STEP_PORT D
#define UNO_STEP_BIT 2
#define UNO_DIR_PORT D
#define UNO_DIR_BIT 5
#define UNO_ENABLE_PORT B
#define UNO_ENABLE_BIT 0

// Arduino Mega 2560. The chip has ports A to L (no I) of eight pins, but
// six on G. Not free: the serial line (PE0, PE1). The Arduino pin numbers
// follow the board's pinout, not the ports: A0..A7 (D54..D61) are PF0..PF7,
// D38 is PD7.
#define MEGA2560_F_CPU 16000000UL
#define MEGA2560_MAX_F_CPU 16000000UL
#define MEGA2560_RX_VECTOR USART0_RX_vect
#define MEGA2560_STEP_VECTOR TIMER1_COMPA_vect
#define MEGA2560_KEEPOUT_VECTOR TIMER1_COMPB_vect
#define MEGA2560_PINS_A 0xFF
#define MEGA2560_PINS_B 0xFF
#define MEGA2560_PINS_C 0xFF
#define MEGA2560_PINS_D 0xFF
#define MEGA2560_PINS_E 0xFC
#define MEGA2560_PINS_F 0xFF
#define MEGA2560_PINS_G 0x3F
#define MEGA2560_PINS_H 0xFF
#define MEGA2560_PINS_J 0xFF
#define MEGA2560_PINS_K 0xFF
#define MEGA2560_PINS_L 0xFF
#define MEGA2560_STEP_PORT F
#define MEGA2560_STEP_BIT 0
#define MEGA2560_DIR_PORT F
#define MEGA2560_DIR_BIT 1
#define MEGA2560_ENABLE_PORT D
#define MEGA2560_ENABLE_BIT 7

// The block of the chip being compiled for; the host's compiler (the tests)
// gets the Uno's.
#if defined(__AVR_ATmega2560__)
#define BOARD(fact) MEGA2560_##fact
#elif defined(__AVR_ATmega328P__) || !defined(__AVR__)
#define BOARD(fact) UNO_##fact
#else
#error "the firmware has no board for this chip: the boards are in boards.h"
#endif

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
