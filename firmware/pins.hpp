// The driver's three signals (STEP, DIR, enable) on the pins that settings.h
// names, as inline writes to the port registers. Each pin must be a free pin
// of the chip (boards.h), or the firmware is not built.
#pragma once

#include "settings.h"

#include <avr/io.h>
#include <stdint.h>

// PORT, DDR of a port letter, after expanding the letter's macro.
#define FW_PORT_OF_(letter) PORT##letter
#define FW_PORT_OF(letter) FW_PORT_OF_(letter)
#define FW_DDR_OF_(letter) DDR##letter
#define FW_DDR_OF(letter) FW_DDR_OF_(letter)

#define STEP_PORT_REG FW_PORT_OF(STEP_PORT)
#define STEP_DDR_REG FW_DDR_OF(STEP_PORT)
#define DIR_PORT_REG FW_PORT_OF(DIR_PORT)
#define DIR_DDR_REG FW_DDR_OF(DIR_PORT)
#define ENABLE_PORT_REG FW_PORT_OF(ENABLE_PORT)
#define ENABLE_DDR_REG FW_DDR_OF(ENABLE_PORT)

// The free pins of a port letter on this chip; 0 for a port it lacks.
#define FW_PINS_OF_(letter) BOARD(PINS_##letter)
#define FW_PINS_OF(letter) FW_PINS_OF_(letter)

#if STEP_BIT < 0 || STEP_BIT > 7 || (FW_PINS_OF(STEP_PORT) & (1 << STEP_BIT)) == 0
#error "STEP_PORT, STEP_BIT: no free pin of this chip (boards.h)"
#endif
#if DIR_BIT < 0 || DIR_BIT > 7 || (FW_PINS_OF(DIR_PORT) & (1 << DIR_BIT)) == 0
#error "DIR_PORT, DIR_BIT: no free pin of this chip (boards.h)"
#endif
#if ENABLE_USED &&                                                                                 \
    (ENABLE_BIT < 0 || ENABLE_BIT > 7 || (FW_PINS_OF(ENABLE_PORT) & (1 << ENABLE_BIT)) == 0)
#error "ENABLE_PORT, ENABLE_BIT: no free pin of this chip (boards.h)"
#endif

static_assert(DIR_CLOCKWISE_LEVEL == 0 || DIR_CLOCKWISE_LEVEL == 1,
              "DIR_CLOCKWISE_LEVEL is 0 or 1");
static_assert(ENABLE_ACTIVE_LEVEL == 0 || ENABLE_ACTIVE_LEVEL == 1,
              "ENABLE_ACTIVE_LEVEL is 0 or 1");

namespace firmware {

constexpr uint8_t StepMask = static_cast<uint8_t>(1u << STEP_BIT);
constexpr uint8_t DirMask = static_cast<uint8_t>(1u << DIR_BIT);
constexpr uint8_t EnableMask = static_cast<uint8_t>(1u << ENABLE_BIT);

// Drives STEP high: the driver takes one step on this edge.
inline void step_high() {
    STEP_PORT_REG = static_cast<uint8_t>(STEP_PORT_REG | StepMask);
}

// Drives STEP low again.
inline void step_low() {
    STEP_PORT_REG = static_cast<uint8_t>(STEP_PORT_REG & ~StepMask);
}

// Sets DIR to the level of the given direction.
inline void set_direction(bool clockwise) {
    if (clockwise == (DIR_CLOCKWISE_LEVEL == 1)) {
        DIR_PORT_REG = static_cast<uint8_t>(DIR_PORT_REG | DirMask);
    } else {
        DIR_PORT_REG = static_cast<uint8_t>(DIR_PORT_REG & ~DirMask);
    }
}

// Makes STEP (low), DIR (counterclockwise level) and, if used, the enable
// pin (active) outputs.
inline void pins_init() {
    step_low();
    STEP_DDR_REG = static_cast<uint8_t>(STEP_DDR_REG | StepMask);
    set_direction(false);
    DIR_DDR_REG = static_cast<uint8_t>(DIR_DDR_REG | DirMask);
#if ENABLE_USED
#if ENABLE_ACTIVE_LEVEL
    ENABLE_PORT_REG = static_cast<uint8_t>(ENABLE_PORT_REG | EnableMask);
#else
    ENABLE_PORT_REG = static_cast<uint8_t>(ENABLE_PORT_REG & ~EnableMask);
#endif
    ENABLE_DDR_REG = static_cast<uint8_t>(ENABLE_DDR_REG | EnableMask);
#endif
}

} // namespace firmware
