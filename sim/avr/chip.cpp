// The emulated ATmega328P; see chip.hpp.
#include "chip.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <simavr/avr_extint.h>
#include <simavr/sim_elf.h>

namespace avrboard {

avr_t* Chip = nullptr;

namespace {

// The firmware image; its buffers belong to libsimavr's loader.
elf_firmware_t Firmware;

// Frees what elf_read_firmware allocated.
void free_firmware() {
    std::free(Firmware.flash);
    std::free(Firmware.eeprom);
    std::free(Firmware.fuse);
    std::free(Firmware.lockbits);
    if (Firmware.symbol != nullptr) {
        for (std::uint32_t i = 0; i < Firmware.symbolcount; i++) {
            std::free(Firmware.symbol[i]);
        }
        std::free(Firmware.symbol);
    }
    std::memset(&Firmware, 0, sizeof Firmware);
}

// libsimavr's messages: only its errors and warnings, on stderr; its
// progress notes ("Loaded 634 .text ...") are dropped.
void log_message(avr_t*, const int level, const char* format, va_list arguments) {
    if (level == LOG_ERROR || level == LOG_WARNING) {
        std::fputs("avr-board: simavr: ", stderr);
        std::vfprintf(stderr, format, arguments);
    }
}

} // namespace

bool chip_load(const char* path) {
    avr_global_logger_set(log_message);
    std::memset(&Firmware, 0, sizeof Firmware);
    if (elf_read_firmware(path, &Firmware) != 0) {
        std::fprintf(stderr, "avr-board: cannot read the firmware %s\n", path);
        free_firmware();
        return false;
    }
    std::snprintf(Firmware.mmcu, sizeof Firmware.mmcu, "%s", "atmega328p");
    Firmware.frequency = ChipFrequency;

    Chip = avr_make_mcu_by_name(Firmware.mmcu);
    if (Chip == nullptr) {
        std::fprintf(stderr, "avr-board: libsimavr knows no %s\n", Firmware.mmcu);
        free_firmware();
        return false;
    }
    if (avr_init(Chip) != 0) {
        std::fprintf(stderr, "avr-board: cannot initialise the %s\n", Firmware.mmcu);
        chip_free();
        return false;
    }
    avr_load_firmware(Chip, &Firmware);
    Chip->frequency = ChipFrequency;

    // libsimavr checks the level-triggered external interrupts INT0 and INT1
    // (PD2, PD3) on every cycle while their pin is low, enabled or not, which
    // keeps a cycle timer running for ever. The firmware uses neither; with
    // the check off they act on edges only.
    avr_extint_set_strict_lvl_trig(Chip, 0, 0);
    avr_extint_set_strict_lvl_trig(Chip, 1, 0);
    return true;
}

void chip_free() {
    if (Chip != nullptr) {
        avr_terminate(Chip);
        std::free(Chip);
        Chip = nullptr;
    }
    free_firmware();
}

std::uint64_t cycles_to_ns(avr_cycle_count_t cycles) {
    return cycles * 1000000000ull / ChipFrequency;
}

bool chip_has_timers() {
    return Chip->cycle_timers.timer != nullptr;
}

} // namespace avrboard
