// The emulated ATmega; see chip.hpp.
#include "chip.hpp"

#include "board_models.hpp"

#include "posix/retry.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include <simavr/avr_extint.h>
#include <simavr/avr_flash.h>
#include <simavr/sim_cycle_timers.h>
#include <simavr/sim_elf.h>
#include <simavr/sim_hex.h>
#include <simavr/sim_io.h>
#include <simavr/sim_regbit.h>

namespace avrboard {

avr_t* Chip = nullptr;
ChipCounts ChipEvents{};

namespace {

// The firmware image; its buffers belong to libsimavr's loader.
elf_firmware_t Firmware;

// The core's own reset hook, called first by the one installed here.
void (*CoreReset)(avr_t*) = nullptr;
std::uint64_t ResetsTaken = 0; // of ChipEvents.resets, those chip_take_reset reported

// The self-programming module and its own SPM handler.
avr_flash_t* Flash = nullptr;
int (*FlashIoctl)(avr_io_t*, std::uint32_t, void*) = nullptr;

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

// libsimavr checks the level-triggered external interrupts (INT0 and INT1 on
// PD2 and PD3 of the 328P, INT0 to INT7 of the 2560) on every cycle while
// their pin is low, enabled or not, which keeps a cycle timer running for
// ever; every reset turns that check back on. The firmware uses none; with
// the check off they act on edges only.
void edge_only_external_interrupts() {
    for (int i = 0; i < Model->level_interrupts; i++) {
        avr_extint_set_strict_lvl_trig(Chip, static_cast<std::uint8_t>(i), 0);
    }
}

// Every reset of the chip, the watchdog's included, passes here.
void on_reset(avr_t* avr) {
    if (CoreReset != nullptr) {
        CoreReset(avr);
    }
    ChipEvents.resets++;
}

// SPM: a page erase or page write in the boot section is refused, as lock
// bits 0x0F refuse it; the operation is left to the module as a fill of its
// page buffer, which changes no flash and ends the SPM as a real one ends.
// Beyond 64 KiB, RAMPZ holds the address's third byte.
int on_flash_ioctl(avr_io_t* io, std::uint32_t ctl, void* param) {
    if (ctl == AVR_IOCTL_FLASH_SPM) {
        avr_t* avr = io->avr;
        auto z = static_cast<avr_flashaddr_t>(avr->data[R_ZL] | (avr->data[R_ZH] << 8));
        if (avr->rampz != 0) {
            z |= static_cast<avr_flashaddr_t>(avr->data[avr->rampz]) << 16;
        }
        bool erase = avr_regbit_get(avr, Flash->pgers) != 0;
        bool write = avr_regbit_get(avr, Flash->pgwrt) != 0;
        if ((erase || write) && z >= Model->boot_start) {
            avr_regbit_clear(avr, Flash->pgers);
            avr_regbit_clear(avr, Flash->pgwrt);
            ChipEvents.spm_refused++;
            std::fprintf(stderr,
                         "avr-board: the boot section is locked: page %s at 0x%05x refused\n",
                         erase ? "erase" : "write", static_cast<unsigned>(z));
        }
    }
    return FlashIoctl(io, ctl, param);
}

// Puts on_flash_ioctl in front of the self-programming module; false when
// the chip has none.
bool lock_boot_section() {
    for (avr_io_t* io = Chip->io_port; io != nullptr; io = io->next) {
        if (io->kind != nullptr && std::strcmp(io->kind, "flash") == 0 && io->ioctl != nullptr) {
            // The module's avr_io_t is the first member of its avr_flash_t.
            Flash = reinterpret_cast<avr_flash_t*>(io);
            FlashIoctl = io->ioctl;
            io->ioctl = on_flash_ioctl;
            return true;
        }
    }
    return false;
}

// Reads the .hex at path into chunks (read_ihex_chunks), passing on what
// libsimavr prints meanwhile but its complaint about a record of type 03
// ("unsupported check type 03"): avr-objcopy ends every boot loader's .hex
// with that record, the Start Segment Address of an x86 (CS:IP of the entry
// point). An AVR starts at its reset vector, or with BOOTRST at its boot
// section, whatever the record says, so libsimavr skipping it loses nothing.
// The library writes its complaint straight to stderr, so stderr is a
// memory file during the call.
int read_hex(const char* path, ihex_chunk_p* chunks) {
    int saved = dup(STDERR_FILENO);
    int capture = memfd_create("avr-board-hex", MFD_CLOEXEC);
    int moved = -1;
    if (saved >= 0 && capture >= 0) {
        moved = posix::retry([&] { return dup2(capture, STDERR_FILENO); });
    }
    if (moved < 0) {
        if (saved >= 0) {
            close(saved);
        }
        if (capture >= 0) {
            close(capture);
        }
        return read_ihex_chunks(path, chunks);
    }
    int count = read_ihex_chunks(path, chunks);
    posix::retry([&] { return dup2(saved, STDERR_FILENO); });
    close(saved);
    std::string said;
    char buffer[512];
    ssize_t n = 0;
    if (lseek(capture, 0, SEEK_SET) == 0) {
        while ((n = posix::retry([&] { return read(capture, buffer, sizeof buffer); })) > 0) {
            said.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(capture);
    std::size_t start = 0;
    while (start < said.size()) {
        std::size_t end = said.find('\n', start);
        end = end == std::string::npos ? said.size() : end + 1;
        std::string line = said.substr(start, end - start);
        if (line.find("unsupported check type 03") == std::string::npos) {
            std::fputs(line.c_str(), stderr);
        }
        start = end;
    }
    return count;
}

} // namespace

bool chip_load(const char* path) {
    avr_global_logger_set(log_message);
    std::memset(&Firmware, 0, sizeof Firmware);
    if (path != nullptr && elf_read_firmware(path, &Firmware) != 0) {
        std::fprintf(stderr, "avr-board: cannot read the firmware %s\n", path);
        free_firmware();
        return false;
    }
    std::snprintf(Firmware.mmcu, sizeof Firmware.mmcu, "%s", Model->mcu);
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
    if (path != nullptr) {
        avr_load_firmware(Chip, &Firmware);
    }
    Chip->frequency = ChipFrequency;
    CoreReset = Chip->reset;
    Chip->reset = on_reset;
    edge_only_external_interrupts();
    return true;
}

bool chip_load_boot(const char* path) {
    ihex_chunk_p chunks = nullptr;
    int count = read_hex(path, &chunks);
    if (count <= 0) {
        std::fprintf(stderr, "avr-board: cannot read the boot loader %s\n", path);
        free_ihex_chunks(chunks);
        return false;
    }
    bool fits = true;
    for (int i = 0; i < count; i++) {
        std::uint64_t end = std::uint64_t{chunks[i].baseaddr} + chunks[i].size;
        if (chunks[i].baseaddr < Model->boot_start || end > Model->flash_end) {
            std::fprintf(stderr,
                         "avr-board: the boot loader %s holds 0x%04x..0x%04llx, outside the "
                         "boot section 0x%04x..0x%04x of the %s\n",
                         path, static_cast<unsigned>(chunks[i].baseaddr),
                         static_cast<unsigned long long>(end),
                         static_cast<unsigned>(Model->boot_start),
                         static_cast<unsigned>(Model->flash_end), Model->title);
            fits = false;
        }
    }
    if (fits) {
        for (int i = 0; i < count; i++) {
            avr_loadcode(Chip, chunks[i].data, chunks[i].size, chunks[i].baseaddr);
        }
    }
    free_ihex_chunks(chunks);
    if (!fits) {
        return false;
    }
    if (!lock_boot_section()) {
        std::fprintf(stderr, "avr-board: the chip has no self-programming module to lock\n");
        return false;
    }
    // The fuses (BOOTRST programmed) start the chip in the boot section;
    // libsimavr stores fuses without reading them.
    Chip->reset_pc = Model->boot_start;
    Chip->pc = Model->boot_start;
    return true;
}

bool chip_in_boot() {
    return Chip->pc >= Model->boot_start;
}

void chip_reset_external() {
    // A watchdog reset that is due takes the next run of the core; there is
    // never more than one in a row.
    for (int i = 0; i < 4 && chip_reset_due(); i++) {
        avr_run(Chip);
    }
    avr_reset(Chip);
    Chip->data[Chip->reset_flags.extrf.reg] = 0;
    avr_regbit_set(Chip, Chip->reset_flags.extrf);
    edge_only_external_interrupts();
}

bool chip_take_reset() {
    if (ResetsTaken == ChipEvents.resets) {
        return false;
    }
    ResetsTaken = ChipEvents.resets;
    edge_only_external_interrupts();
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

// The conversion holds past the nineteen minutes where cycles * 10^9 would
// have passed 2^64, up to a century of the emulated clock.
static_assert(cycles_to_ns(ChipFrequency) == 1000000000);
static_assert(cycles_to_ns(1) == 62);
static_assert(cycles_to_ns(ChipFrequency * 1200ull + 3) == 1200000000000ull + 187);
static_assert(cycles_to_ns(ChipFrequency * 3600ull * 24 * 365 * 100) ==
              3600ull * 24 * 365 * 100 * 1000000000ull);

bool chip_has_timers() {
    return Chip->cycle_timers.timer != nullptr;
}

bool chip_reset_due() {
    return Chip->run != avr_callback_run_raw;
}

} // namespace avrboard
