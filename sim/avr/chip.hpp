// The emulated ATmega328P: the firmware's .elf loaded into libsimavr's core,
// clocked at 16 MHz like an Uno or Nano.
#pragma once

#include <cstdint>

#include <simavr/sim_avr.h>

namespace avrboard {

// The clock of the emulated board, set on the host side since the firmware
// carries no simavr section.
constexpr std::uint32_t ChipFrequency = 16000000;

// The chip, once chip_load has succeeded; nullptr before.
extern avr_t* Chip;

// Reads the .elf at path, makes an ATmega328P, initialises it and loads the
// firmware into it; says what failed on stderr and returns false on failure.
bool chip_load(const char* path);

// Releases the chip and the firmware image.
void chip_free();

// Emulated nanoseconds in cycles cycles of the chip's clock.
std::uint64_t cycles_to_ns(avr_cycle_count_t cycles);

// Whether any of the chip's cycle timers (its hardware timers, the USART's
// byte clock) is running: if not, a sleeping chip can only be woken from
// outside, by a byte on the serial line.
bool chip_has_timers();

} // namespace avrboard
