// The boards avr-board emulates, one row each: all that differs between
// them. The rest of the emulated board is the same code for every one.
//
//   board      chip        boot section (BOOTSZ)   boot loader      X axis: STEP DIR ENABLE
//   uno        ATmega328P  0x7E00, 512 bytes       Optiboot 115200  CNC shield V3: D2 D5 B0
//   mega2560   ATmega2560  0x3E000, 8 KiB          stk500v2 115200  RAMPS 1.4:     F0 F1 D7
//   nano-old   ATmega328P  0x7800, 2 KiB           ATmegaBOOT 57600 CNC shield V3: D2 D5 B0
//
// Each row holds what the board's fuses and lock bits set (libsimavr reads
// neither), the rate of its boot loader's USART as that boot loader sets its
// divider, and the chip's facts that libsimavr leaves to its user: the ports
// that exist, how many external interrupts it triggers on a low level, and
// the numbers of the interrupt vectors the firmware uses.
#pragma once

#include "motor.hpp"
#include "usart_wire.hpp"

#include <simavr/sim_avr.h>

namespace avrboard {

struct BoardModel {
    const char* name;           // as --board names it
    const char* title;          // as messages name it
    const char* mcu;            // libsimavr's name of the chip
    avr_flashaddr_t boot_start; // the boot section, byte address (hfuse's BOOTSZ)
    avr_flashaddr_t flash_end;  // the end of the flash
    std::uint32_t boot_baud;    // the boot loader's rate as named
    std::uint16_t boot_ubrr;    // the divider it sets for that rate
    bool boot_double_speed;     // U2X0 set by the boot loader
    Pin step, dir, enable;      // the X axis of the board's usual shield
    const char* ports;          // the chip's port letters
    int level_interrupts;       // INT0.. that libsimavr triggers while low
    int vector_count;           // interrupt vectors, the reset's included
    int step_vector;            // TIMER1_COMPA
    int keepout_vector;         // TIMER1_COMPB
    int rx_vector;              // USART0's receive complete
};

// The board named name; nullptr for none.
const BoardModel* board_model(const char* name);

// The names of all boards, as "uno|mega2560|nano-old".
const char* board_model_names();

// The board being emulated (the Uno until board_run sets another).
extern const BoardModel* Model;

// The coding of the board's boot loader's USART.
Coding boot_coding(const BoardModel& model);

} // namespace avrboard
