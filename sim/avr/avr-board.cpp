// avr-board: the controller board's firmware on an emulated ATmega328P, its
// serial line on a pseudo-terminal linked at a path. See avr_board.hpp.
//
//   avr-board --link PATH [--report FILE] [--step PIN] [--dir PIN] [--realtime]
//             [--steps-csv FILE] [--vcd FILE] FIRMWARE.elf
//   avr-board --link PATH --bootloader BOOT.hex [options] [FIRMWARE.elf]
//   avr-board --link PATH --bootloader BOOT.hex --usb-chip FIFO [options] [FIRMWARE.elf]
#include "avr_board.hpp"
#include "usb_chip.hpp"

#include <cstdio>
#include <cstring>

// For builds with the leak sanitizer: libsimavr's avr_terminate does not free
// the IRQs its modules allocated; those are the library's, not this program's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libsimavr.so\n";
}

// And without the list of suppressions used at every exit.
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}

namespace {

// Prints how to call the program.
void usage() {
    std::fprintf(stderr,
                 "usage: avr-board --link PATH [--report FILE] [--step PIN] [--dir PIN] "
                 "[--realtime] [--steps-csv FILE] [--vcd FILE] FIRMWARE.elf\n"
                 "       avr-board --link PATH --bootloader BOOT.hex [options] [FIRMWARE.elf]\n"
                 "  --link PATH     link the board's serial port at PATH\n"
                 "  --report FILE   keep a status report in FILE, rewritten after each command\n"
                 "  --step PIN      the firmware's STEP pin (default D2, Arduino D2)\n"
                 "  --dir PIN       the firmware's DIR pin (default D5, Arduino D5)\n"
                 "  --realtime      keep emulated time from running ahead of the wall clock\n"
                 "  --bootloader BOOT.hex\n"
                 "                  an Uno: BOOT.hex in the locked boot section, where the chip\n"
                 "                  starts; it resets whenever the port goes from no opener to\n"
                 "                  one; the application section holds FIRMWARE.elf, or nothing\n"
                 "  --usb-chip FIFO (with --bootloader) the Uno's USB chip as the host's driver\n"
                 "                  set it, told by lines in the named pipe FIFO (made when\n"
                 "                  missing), listed below. The board runs from the start;\n"
                 "                  it resets when DTR goes from off to on, never on an open\n"
                 "                  or close as such; a coding other than 115200 8 n 1 garbles\n"
                 "                  the bytes both ways as the two USARTs would\n"
                 "  --steps-csv FILE  write the cycle of every STEP/DIR edge, serial byte and\n"
                 "                  interrupt entry and exit to FILE (CSV)\n"
                 "  --vcd FILE      write a VCD trace of STEP, DIR, the serial bytes and the\n"
                 "                  step timer's interrupts to FILE\n"
                 "The board starts when the port is first opened (with --usb-chip at once) and "
                 "runs until SIGINT or SIGTERM.\n"
                 "The USB chip's lines:\n%s",
                 avrboard::UsbChipLines);
}

} // namespace

int main(int argc, char** argv) {
    avrboard::BoardSettings settings{nullptr, nullptr, nullptr, {'D', 2}, {'D', 5}, false,
                                     nullptr, nullptr, nullptr, nullptr};
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        bool has_value = i + 1 < argc;
        if (std::strcmp(arg, "--link") == 0 && has_value) {
            settings.link = argv[++i];
        } else if (std::strcmp(arg, "--report") == 0 && has_value) {
            settings.report = argv[++i];
        } else if (std::strcmp(arg, "--step") == 0 && has_value) {
            if (!avrboard::parse_pin(argv[++i], settings.step)) {
                std::fprintf(stderr, "avr-board: no such pin: %s\n", argv[i]);
                return 2;
            }
        } else if (std::strcmp(arg, "--dir") == 0 && has_value) {
            if (!avrboard::parse_pin(argv[++i], settings.dir)) {
                std::fprintf(stderr, "avr-board: no such pin: %s\n", argv[i]);
                return 2;
            }
        } else if (std::strcmp(arg, "--steps-csv") == 0 && has_value) {
            settings.steps_csv = argv[++i];
        } else if (std::strcmp(arg, "--vcd") == 0 && has_value) {
            settings.vcd = argv[++i];
        } else if (std::strcmp(arg, "--realtime") == 0) {
            settings.realtime = true;
        } else if (std::strcmp(arg, "--bootloader") == 0 && has_value) {
            settings.bootloader = argv[++i];
        } else if (std::strcmp(arg, "--usb-chip") == 0 && has_value) {
            settings.usb_chip = argv[++i];
        } else if (arg[0] != '-' && settings.firmware == nullptr) {
            settings.firmware = arg;
        } else {
            usage();
            return 2;
        }
    }
    if (settings.link == nullptr || (settings.firmware == nullptr && settings.bootloader == nullptr) ||
        (settings.usb_chip != nullptr && settings.bootloader == nullptr)) {
        usage();
        return 2;
    }
    return avrboard::board_run(settings);
}
