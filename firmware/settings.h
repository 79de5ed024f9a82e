// Compile-time settings of the controller board's firmware: a board of the
// board table (boards/boards.cmake) driving one stepper motor through a
// STEP/DIR driver of the A4988, DRV8825 or TMC2208 class.
//
// Every value can be changed here or given on the compiler's command line
// (-DMAX_RATE=8000 ...; from make: `make flash
// FIRMWARE_DEFINES='-DMAX_RATE=8000'`), which wins over the default below.
// The pins and the clock default to the board's, from boards.h: the X axis
// of the common Arduino CNC shield (V3) on an Uno or Nano, the X axis of a
// RAMPS 1.4 on a Mega 2560.
//
// Pins are given as a port letter and a bit number, as in the chip's
// datasheet (the board table, boards/boards.cmake, names the Arduino pins
// too); the build refuses a pin the chip does not have free, such as the
// serial line's two.
#pragma once

#include "boards.h"

// Clock of the board. The serial line and the step timing are derived from
// it, in whole megahertz.
#ifndef F_CPU
#define F_CPU BOARD(F_CPU)
#endif
#if F_CPU % 1000000 != 0 || F_CPU < 1000000
#error "F_CPU must be a whole number of megahertz"
#endif
#if F_CPU > BOARD(MAX_F_CPU)
#error "F_CPU is above the top clock of the chip (boards.h)"
#endif

// STEP output to the driver. The driver steps on each rising edge.
#ifndef STEP_PORT
#define STEP_PORT BOARD(STEP_PORT)
#endif
#ifndef STEP_BIT
#define STEP_BIT BOARD(STEP_BIT)
#endif

// DIR output to the driver.
#ifndef DIR_PORT
#define DIR_PORT BOARD(DIR_PORT)
#endif
#ifndef DIR_BIT
#define DIR_BIT BOARD(DIR_BIT)
#endif

// Level of DIR that turns the motor clockwise (1 = high, 0 = low). If the
// motor turns the wrong way, flip this (or swap one coil's two wires).
#ifndef DIR_CLOCKWISE_LEVEL
#define DIR_CLOCKWISE_LEVEL 1
#endif

// Driver enable output, driven to its active level at reset and kept there,
// so the motor holds its position between moves. Set ENABLE_USED to 0 when
// the driver's enable input is wired fixed.
#ifndef ENABLE_USED
#define ENABLE_USED 1
#endif
#ifndef ENABLE_PORT
#define ENABLE_PORT BOARD(ENABLE_PORT)
#endif
#ifndef ENABLE_BIT
#define ENABLE_BIT BOARD(ENABLE_BIT)
#endif
// Level of the enable output that switches the driver on (A4988, DRV8825 and
// TMC2208 all have an active-low EN input).
#ifndef ENABLE_ACTIVE_LEVEL
#define ENABLE_ACTIVE_LEVEL 0
#endif

// The motion of a move (see profile.hpp): it starts at START_RATE, speeds up
// at ACCELERATION to MAX_RATE, runs there and slows down at ACCELERATION to
// stop at START_RATE, on exactly the commanded number of steps; a move too
// short to reach MAX_RATE becomes a triangle. ACCELERATION 0 steps at
// MAX_RATE all the way, with no ramp.
//
// The defaults suit a NEMA 17 plotter axis at 1/16 microstepping on a GT2
// belt with a 20-tooth pulley (80 steps per mm, 3200 steps a turn):
//  - START_RATE 500 steps/s (6.25 mm/s, 31 full steps a second): far below
//    the few hundred full steps a second at which a loaded motor stalls when
//    started without a ramp, and below the 800 steps/s instant start that
//    printer firmware allows such an axis.
//  - MAX_RATE 10000 steps/s (125 mm/s, 3.1 turns a second): well inside the
//    torque of a NEMA 17 at 12 to 24 V and under half of a printer's top
//    speed; its interval (1600 cycles) leaves the step interrupt (about 170
//    cycles with the 5 us pulse) a tenth of the CPU.
//  - ACCELERATION 20000 steps/s^2 (250 mm/s^2): gentle for a pen carriage
//    (printers use 3000 mm/s^2); the ramp to MAX_RATE takes 2494 steps and
//    0.48 s, and its table 5 KB of flash. A 10000-step move takes 1.45 s
//    instead of 10 s at a constant 1000 steps/s.
// Ranges: START_RATE 1 to MAX_RATE, MAX_RATE 1 to 40000 (less with long
// pulses), ACCELERATION 0 or such that the ramp takes at most 6000 steps;
// profile.hpp refuses other values when the firmware is built. Below 245
// steps/s the timer counts in 8 cycles or more, and the intervals with it.
#ifndef START_RATE
#define START_RATE 500
#endif
#ifndef MAX_RATE
#define MAX_RATE 10000
#endif
#ifndef ACCELERATION
#define ACCELERATION 20000
#endif

// Width of the STEP high pulse in microseconds. Minimum high time of the
// drivers: A4988 1 us, DRV8825 1.9 us, TMC2208 about 0.1 us; opto-isolated
// drivers (TB6600 class) want 2.5 us or more. The low time between pulses is
// at least as long, given by the rates.
#ifndef STEP_PULSE_US
#define STEP_PULSE_US 5
#endif

// Time from a change of DIR to the next rising STEP edge, in microseconds.
// Minimum setup time: A4988 0.2 us, DRV8825 0.65 us, TMC2208 about 0.02 us;
// opto-isolated drivers want 5 us.
#ifndef DIR_SETUP_US
#define DIR_SETUP_US 5
#endif

// Time the driver needs after reset and enable before the first step, in
// milliseconds (A4988 and DRV8825 wake up within 1.7 ms); the ready byte is
// sent after it.
#ifndef DRIVER_WAKE_MS
#define DRIVER_WAKE_MS 2
#endif
