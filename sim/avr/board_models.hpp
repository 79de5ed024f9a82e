// The boards avr-board emulates, one row each: all that differs between
// them, made from the board table (boards/boards.cmake) as rows that name
// each field (a field out of this struct's order does not compile). The rest
// of the emulated board is the same code for every one.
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

#include <cstdint>
#include <string>

namespace avrboard {

struct BoardModel {
    const char* name;           // as --board names it
    const char* title;          // as messages name it
    const char* mcu;            // libsimavr's name of the chip
    std::uint32_t clock;        // the board's clock, Hz (ChipFrequency)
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

// The names of all boards, joined by '|', in the table's order.
const char* board_model_names();

// Each board's pin, as "D2 on NAME, F0 on NAME", in the table's order.
std::string board_model_pins(Pin BoardModel::* pin);

// The board being emulated (the Uno until board_run sets another).
extern const BoardModel* Model;

// The coding of the board's boot loader's USART.
Coding boot_coding(const BoardModel& model);

} // namespace avrboard
