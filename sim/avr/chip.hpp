// The emulated ATmega of the board being emulated (board_models.hpp): the
// firmware's .elf loaded into libsimavr's core, clocked at 16 MHz like every
// one of the boards; with a boot loader, the chip as the board's fuses and
// lock bits set it: the boot loader in the boot section at the top of the
// flash, where the chip starts after every reset, and that section locked
// against self-programming as lock bits 0x0F lock it.
#pragma once

#include <cstdint>

#include <simavr/sim_avr.h>
#include <simavr/sim_avr_types.h>

namespace avrboard {

// The clock of the emulated board, set on the host side since the firmware
// carries no simavr section.
constexpr std::uint32_t ChipFrequency = 16000000;

// The chip, once chip_load has succeeded; nullptr before.
extern avr_t* Chip;

// What the chip has been through since it was made.
struct ChipCounts {
    std::uint64_t resets;      // resets of any kind after the first start
    std::uint64_t spm_refused; // page erases and writes refused in the boot section
};
extern ChipCounts ChipEvents;

// Makes the board's chip (Model) and initialises it; loads the firmware .elf at path
// into it, or leaves the flash erased (0xFF) when path is nullptr. Says what
// failed on stderr and returns false on failure.
bool chip_load(const char* path);

// Loads the Intel hex file at path into the boot section (every chunk of it,
// each checked to lie within the section first), makes the chip start there
// now and after every reset, and locks the section against self-programming.
// Says what failed on stderr and returns false on failure.
bool chip_load_boot(const char* path);

// Whether the chip runs its boot loader now.
bool chip_in_boot();

// Resets the chip as its reset pin does: a watchdog reset that is already
// due happens first, then the reset, with EXTRF the only flag in MCUSR.
// Call it between runs of the core only.
void chip_reset_external();

// True once for every reset seen since the last call (those of the watchdog
// included), after the chip's own state has been repaired for this bridge.
bool chip_take_reset();

// Releases the chip and the firmware image.
void chip_free();

// Emulated nanoseconds in cycles cycles of the chip's clock, rounded down;
// whole seconds and the rest apart, so that no product passes 2^64.
constexpr std::uint64_t cycles_to_ns(avr_cycle_count_t cycles) {
    constexpr std::uint64_t ns_per_second = 1000000000;
    return cycles / ChipFrequency * ns_per_second +
           cycles % ChipFrequency * ns_per_second / ChipFrequency;
}

// Whether any of the chip's cycle timers (its hardware timers, the USART's
// byte clock) is running: if not, a sleeping chip can only be woken from
// outside, by a byte on the serial line.
bool chip_has_timers();

// Whether libsimavr holds a reset for the next run of the core (a watchdog
// reset that has become due): the chip must then run, not wait.
bool chip_reset_due();

} // namespace avrboard
