// The stepper motor: moves of a number of steps in one direction, at the step
// rate of settings.h, through the driver's STEP and DIR inputs.
//
// Principles:
//  - Timer 1 paces the steps; between two steps the CPU sleeps (idle mode).
//  - Each step is one STEP pulse of STEP_PULSE_US followed by the rest of its
//    step period, so a move of n steps takes n periods and two moves in a row
//    never step faster than the rate.
//  - DIR is set DIR_SETUP_US before the first STEP edge of a move.
#pragma once

#include <stdint.h>

namespace firmware {

// Puts STEP, DIR and the enable pin in their rest states as outputs.
void stepper_init();

// Moves the motor by steps steps, clockwise or counterclockwise, and returns
// when the last step's period is over. Needs interrupts enabled.
void stepper_move(uint16_t steps, bool clockwise);

} // namespace firmware
