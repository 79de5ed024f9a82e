// The stepper driver's side of the emulated board: watches the firmware's
// STEP and DIR pins, counts the pulses and measures their timing against the
// chip's clock.
//
// Principles:
//  - A pulse is a rising edge of STEP; DIR is sampled at that edge, as a
//    driver does, and the pulse is counted for that DIR level.
//  - The enable input is the pin's level while the chip drives it (its
//    direction bit set), floating otherwise.
//  - Timings are in emulated time, exact to the instruction: the STEP high
//    and low times, the interval between rising edges, the DIR setup time
//    (DIR change to the next rising STEP edge) and hold time (rising STEP
//    edge to the next DIR change).
#pragma once

#include <cstdint>
#include <string>

namespace avrboard {

// A pin of the chip: its port letter (B, C, D on the 328P) and bit number.
struct Pin {
    char port;
    int bit;
};

// What the driver has seen so far; timings in nanoseconds, 0 while unmeasured.
struct MotorCounts {
    std::uint64_t pulses_dir_low;
    std::uint64_t pulses_dir_high;
    int dir_level;                  // DIR now
    std::uint64_t min_high_ns;      // shortest STEP high time
    std::uint64_t min_low_ns;       // shortest STEP low time between two pulses
    std::uint64_t min_interval_ns;  // shortest time between two rising edges
    std::uint64_t min_dir_setup_ns; // shortest DIR change to rising edge
    std::uint64_t min_dir_hold_ns;  // shortest rising edge to DIR change
};

extern MotorCounts Motor;

// The pins the driver is wired to.
struct MotorPins {
    Pin step;
    Pin dir;
    Pin enable;
};
extern MotorPins Wiring;

// A pin's name, as "F0".
std::string pin_name(Pin pin);

// Parses a pin name such as "D2" or "F0" into pin; false when it is none of
// the pins of a chip with the port letters ports.
bool parse_pin(const char* text, const char* ports, Pin& pin);

// Starts watching step and dir on the loaded chip; enable is read when asked.
void motor_attach(Pin step, Pin dir, Pin enable);

// The driver's enable input as the chip drives it now: "0" or "1", or
// "input" while the chip does not drive the pin.
const char* motor_enable();

} // namespace avrboard
