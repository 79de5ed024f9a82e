// The motion profile of a move, fixed when the firmware is built from the
// settings START_RATE (S), MAX_RATE (V) and ACCELERATION (A) of settings.h.
//
// A move of n steps has n - 1 intervals between its n rising STEP edges.
// Interval j (from edge j to edge j + 1) is stepped at the rate the motor
// has after j steps of constant acceleration A from S,
//     v_j = sqrt(S^2 + 2 A j),   capped at V,
// and the deceleration mirrors it: interval j is stepped at the rate of
// min(j, n - 2 - j). So the first and the last interval are 1/S, a short
// move becomes a triangle, and the rate changes from one interval to the next
// by at most what A allows (v_{j+1}^2 - v_j^2 = 2 A). After the last edge the
// motor rests one interval at the slowest rate before the move counts as done.
// ACCELERATION 0 steps every interval at MAX_RATE.
//
// Principles:
//  - The intervals are counted in ticks of Timer 1 (the CPU clock divided by
//    Prescaler; 1 for the defaults, so a tick is one cycle).
//  - The ramp is the same for every move, so it is computed by the compiler
//    into a table in flash: RampTicks[j] is interval j of the acceleration.
//    Each entry is the difference of the exact edge times rounded to whole
//    ticks, so every interval is within one tick of the exact profile and
//    the rounding never adds up along a move.
//  - Every setting is checked here against what the chip can do.
#pragma once

#include "settings.h"

#include <avr/pgmspace.h>
#include <stdint.h>

static_assert(START_RATE >= 1, "START_RATE is at least 1 step per second");
static_assert(MAX_RATE >= 1 && MAX_RATE <= 40000, "MAX_RATE is 1 to 40000 steps per second");
static_assert(ACCELERATION >= 0, "ACCELERATION is 0 (no ramp) or more steps per second squared");
static_assert(ACCELERATION == 0 || START_RATE <= MAX_RATE, "START_RATE must not exceed MAX_RATE");
static_assert(STEP_PULSE_US >= 1, "STEP_PULSE_US is at least 1");
static_assert(DIR_SETUP_US >= 1, "DIR_SETUP_US is at least 1");

namespace firmware {

namespace profile {

constexpr uint32_t Start = ACCELERATION == 0 ? MAX_RATE : START_RATE;
constexpr uint32_t Top = MAX_RATE;
constexpr uint32_t Acceleration = ACCELERATION;

// Timer 1 clock divider: the smallest that fits the slowest interval in 16
// bits (1 down to 245 steps per second at 16 MHz).
constexpr uint32_t SlowestCycles = F_CPU / Start;
constexpr uint16_t Prescaler = SlowestCycles <= 65535UL         ? 1
                               : SlowestCycles / 8 <= 65535UL   ? 8
                               : SlowestCycles / 64 <= 65535UL  ? 64
                               : SlowestCycles / 256 <= 65535UL ? 256
                                                                : 1024;
static_assert(SlowestCycles / Prescaler <= 65535UL, "the start rate is too slow for Timer 1");
constexpr uint32_t TickRate = F_CPU / Prescaler;

// Rounded ticks in one interval at rate.
constexpr uint16_t ticks_at(uint32_t rate) {
    return static_cast<uint16_t>((TickRate + rate / 2) / rate);
}

constexpr uint16_t SlowTicks = ticks_at(Start);
constexpr uint16_t CruiseTicks = ticks_at(Top);

// Intervals of the acceleration below the top rate: j with S^2 + 2 A j < V^2.
constexpr uint32_t RampSteps =
    Acceleration == 0 || Top == Start
        ? 0
        : static_cast<uint32_t>((static_cast<uint64_t>(Top) * Top -
                                 static_cast<uint64_t>(Start) * Start + 2 * Acceleration - 1) /
                                (2 * Acceleration));

// The table takes 2 bytes of flash per interval; 6000 intervals (12 KB) leave
// room for the program in the 32 KB of the smallest chip, the ATmega328P.
static_assert(RampSteps <= 6000,
              "the ramp from START_RATE to MAX_RATE takes more than 6000 steps: its table "
              "would not fit in flash; raise ACCELERATION or lower MAX_RATE");

// Cycles the receive interrupt stays off before each rising STEP edge, so
// that the step interrupt always finds the CPU asleep and comes at the same
// cycle after its compare match: longer than the receive interrupt, the
// keep-out interrupt and the main loop's way back to sleep together. By the
// instructions' cycles these take at most 137 cycles on the ATmega328P and
// 154 on the ATmega2560, whose interrupts take a cycle more to enter (and
// one more to wake the CPU), one more to leave, and six to save and restore
// RAMPZ.
constexpr uint16_t KeepOutCycles = 160;
constexpr uint16_t KeepOutTicks = (KeepOutCycles + Prescaler - 1) / Prescaler;

// The longest the step interrupt may take, in cycles, as measured on the
// emulated chip with the pulse of STEP_PULSE_US included (see README).
constexpr uint32_t StepInterruptCycles = 90 + STEP_PULSE_US * (F_CPU / 1000000UL);

constexpr uint32_t ShortestCycles = static_cast<uint32_t>(CruiseTicks) * Prescaler;
static_assert(ShortestCycles >= 2UL * STEP_PULSE_US * (F_CPU / 1000000UL) + KeepOutCycles,
              "MAX_RATE too high: the interval must hold the STEP pulse, an equally long low "
              "time and the receive keep-out");
static_assert(ShortestCycles >= StepInterruptCycles + KeepOutCycles + 100,
              "MAX_RATE too high: the step interrupt and the keep-out do not fit the interval");

// The ramp's table: RampTicks[j] is interval j of the acceleration in ticks.
struct RampTable {
    uint16_t ticks[RampSteps > 0 ? RampSteps : 1];
};

// Integer square root of x (the largest r with r * r <= x).
constexpr uint64_t square_root(uint64_t x) {
    uint64_t root = 0;
    uint64_t bit = 1ULL << 62;
    while (bit > x) {
        bit >>= 2;
    }
    while (bit != 0) {
        if (x >= root + bit) {
            x -= root + bit;
            root = (root >> 1) + bit;
        } else {
            root >>= 1;
        }
        bit >>= 2;
    }
    return root;
}

// The table: exact edge times in ticks with 16 fraction bits, summed, each
// rounded to whole ticks, and their differences.
constexpr RampTable make_ramp() {
    RampTable table{};
    uint64_t time = 0;    // ticks << 16 from the first edge
    uint64_t rounded = 0; // time rounded to whole ticks
    for (uint32_t j = 0; j != RampSteps; j++) {
        uint64_t rate_squared = static_cast<uint64_t>(Start) * Start + 2ULL * Acceleration * j;
        uint64_t rate_fixed = square_root(rate_squared << 32); // rate << 16
        time += (static_cast<uint64_t>(TickRate) << 32) / rate_fixed;
        uint64_t next = (time + (1ULL << 15)) >> 16;
        table.ticks[j] = static_cast<uint16_t>(next - rounded);
        rounded = next;
    }
    return table;
}

} // namespace profile

// The ramp's table in flash.
extern const profile::RampTable RampTicks PROGMEM;

} // namespace firmware
