// avr-board: the controller board's firmware on the emulated ATmega of a
// board of the board table (boards/boards.cmake), its serial line on a
// pseudo-terminal linked at a path. See avr_board.hpp.
//
//   avr-board --link PATH [--board BOARD] [--report FILE]
//             [--step PIN] [--dir PIN] [--enable PIN] [--realtime]
//             [--steps-csv FILE] [--vcd FILE] FIRMWARE.elf
//   avr-board --link PATH --bootloader BOOT.hex [options] [FIRMWARE.elf]
//   avr-board --link PATH --bootloader BOOT.hex --usb-chip FIFO [options] [FIRMWARE.elf]
//   avr-board --help
#include "avr_board.hpp"
#include "board_models.hpp"
#include "motor.hpp"
#include "usb_chip.hpp"

#include <cstdio>
#include <cstring>
#include <string>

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

// Prints how to call the program on out.
void usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: avr-board --link PATH [--board BOARD] [--report FILE] [--step PIN] "
                 "[--dir PIN] [--enable PIN] [--realtime] [--steps-csv FILE] [--vcd FILE] "
                 "FIRMWARE.elf\n"
                 "       avr-board --link PATH --bootloader BOOT.hex [options] [FIRMWARE.elf]\n"
                 "       avr-board --help\n"
                 "  --link PATH     link the board's serial port at PATH\n"
                 "  --board BOARD   the board: %s (default %s); its chip,\n"
                 "                  boot section and pins\n"
                 "  --report FILE   keep a status report in FILE, rewritten after each command\n"
                 "  --step PIN      the firmware's STEP pin, as port letter and bit (the\n"
                 "                  board's X axis: %s)\n"
                 "  --dir PIN       the firmware's DIR pin (%s)\n"
                 "  --enable PIN    the driver's enable pin, reported (%s)\n"
                 "  --realtime      keep emulated time from running ahead of the wall clock\n"
                 "  --bootloader BOOT.hex\n"
                 "                  the board as sold: BOOT.hex in the locked boot section,\n"
                 "                  where the chip starts; it resets whenever the port goes\n"
                 "                  from no opener to one; the application section holds\n"
                 "                  FIRMWARE.elf, or nothing\n"
                 "  --usb-chip FIFO (with --bootloader) the board's USB chip as the host's\n"
                 "                  driver set it, told by lines in the named pipe FIFO (made\n"
                 "                  when missing), listed below. The board runs from the start;\n"
                 "                  it resets when DTR goes from off to on, never on an open\n"
                 "                  or close as such; a coding other than the USART's garbles\n"
                 "                  the bytes both ways as the two USARTs would\n"
                 "  --steps-csv FILE  write the cycle of every STEP/DIR edge, serial byte and\n"
                 "                  interrupt entry and exit to FILE (CSV)\n"
                 "  --vcd FILE      write a VCD trace of STEP, DIR, the serial bytes and the\n"
                 "                  step timer's interrupts to FILE\n"
                 "The board starts when the port is first opened (with --usb-chip at once) and "
                 "runs until SIGINT or SIGTERM.\n"
                 "The USB chip's lines:\n%s",
                 avrboard::board_model_names(), avrboard::Model->name,
                 avrboard::board_model_pins(&avrboard::BoardModel::step).c_str(),
                 avrboard::board_model_pins(&avrboard::BoardModel::dir).c_str(),
                 avrboard::board_model_pins(&avrboard::BoardModel::enable).c_str(),
                 avrboard::UsbChipLines);
}

// Parses text as a pin of the board into pin, unless it is nullptr (the
// board's own pin stays); false, said on stderr, when the board has no such pin.
bool board_pin(const char* text, avrboard::Pin& pin) {
    if (text != nullptr && !avrboard::parse_pin(text, avrboard::Model->ports, pin)) {
        std::fprintf(stderr, "avr-board: the %s has no pin %s\n", avrboard::Model->title, text);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    avrboard::BoardSettings settings{};
    const char* board = avrboard::Model->name;
    const char* step = nullptr;
    const char* dir = nullptr;
    const char* enable = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        bool has_value = i + 1 < argc;
        if (std::strcmp(arg, "--help") == 0) {
            usage(stdout);
            return 0;
        }
        if (std::strcmp(arg, "--link") == 0 && has_value) {
            settings.link = argv[++i];
        } else if (std::strcmp(arg, "--board") == 0 && has_value) {
            board = argv[++i];
        } else if (std::strcmp(arg, "--report") == 0 && has_value) {
            settings.report = argv[++i];
        } else if (std::strcmp(arg, "--step") == 0 && has_value) {
            step = argv[++i];
        } else if (std::strcmp(arg, "--dir") == 0 && has_value) {
            dir = argv[++i];
        } else if (std::strcmp(arg, "--enable") == 0 && has_value) {
            enable = argv[++i];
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
            usage(stderr);
            return 2;
        }
    }
    if (settings.link == nullptr ||
        (settings.firmware == nullptr && settings.bootloader == nullptr) ||
        (settings.usb_chip != nullptr && settings.bootloader == nullptr)) {
        usage(stderr);
        return 2;
    }
    settings.model = avrboard::board_model(board);
    if (settings.model == nullptr) {
        std::fprintf(stderr, "avr-board: no such board: %s (%s)\n", board,
                     avrboard::board_model_names());
        return 2;
    }
    avrboard::Model = settings.model;
    settings.step = settings.model->step;
    settings.dir = settings.model->dir;
    settings.enable = settings.model->enable;
    if (!board_pin(step, settings.step) || !board_pin(dir, settings.dir) ||
        !board_pin(enable, settings.enable)) {
        return 2;
    }
    return avrboard::board_run(settings);
}
