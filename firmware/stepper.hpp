// The stepper motor: moves of a number of steps in one direction along the
// motion profile of profile.hpp, through the driver's STEP and DIR inputs.
//
// Principles:
//  - Timer 1 paces the steps in CTC mode: each compare match A ends one
//    interval, and the step interrupt raises STEP at once, holds it for
//    STEP_PULSE_US with interrupts off and lowers it, then loads the length
//    of the interval that has just begun from the ramp's table in flash. So
//    the interrupt reads a table and the hardware counts the time: the edges
//    never drift from the profile, whatever the interrupt takes.
//  - Serial traffic cannot move an edge: compare match B, KeepOutCycles
//    before each match A, switches the USART's receive interrupt off, and the
//    step interrupt switches it on again after the pulse. So when match A
//    comes the CPU is always asleep and the step interrupt starts at the same
//    cycle after it; bytes that arrive meanwhile wait in the USART's receive
//    buffer (two bytes and the one being received, 174 us at 115200 baud)
//    and are taken right after the pulse.
//  - Between the interrupts the CPU sleeps (idle mode).
//  - DIR is set, and stays, at least DIR_SETUP_US before the first STEP edge
//    of a move; the move is over one slowest interval after its last edge, so
//    a move in the other direction starts only once the motor has stopped.
#pragma once

#include <stdint.h>

namespace firmware {

// Puts STEP, DIR and the enable pin in their rest states as outputs.
void stepper_init();

// Moves the motor by steps steps, clockwise or counterclockwise, along the
// motion profile, and returns when the move is over. Needs interrupts enabled.
void stepper_move(uint16_t steps, bool clockwise);

} // namespace firmware
