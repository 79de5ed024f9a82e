// avr_board: the emulated controller board (avr-board) as the end-to-end
// tests run it -- the program in a test's directory, its status report read
// back, and the checks of a move against the motor's pulses.
//
// avr-board rewrites its report after every ready and acknowledge byte the
// firmware sends (before the byte reaches the host) and after every reset;
// the waits here wait for the report to change, never for a fixed time.
#pragma once

#include "harness/harness.hpp"
#include "harness/real_parts.hpp"

#include "board_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// The avr-board program; "" when it is not built.
extern const char* const avr_board_exe;

// The board's status report, name to value.
using Report = std::map<std::string, std::string>;

// A number of the report; 0 when it is missing.
std::uint64_t num(const Report& report, const std::string& name);

// A text of the report; "" when it is missing.
std::string text(const Report& report, const std::string& name);

// The milliseconds left until deadline, at least 0.
int left_ms(std::chrono::steady_clock::time_point deadline);

// avr-board running one firmware, its port linked at DIR/ttyACM0, its report
// at DIR/board.report and its stderr in DIR/board.log.
class AvrBoard {
  public:
    AvrBoard() = default;
    ~AvrBoard();
    AvrBoard(const AvrBoard&) = delete;
    AvrBoard& operator=(const AvrBoard&) = delete;

    // Starts the board (firmware "" for none: an empty application section
    // behind a boot loader given in options) and waits until its port is
    // linked. With "--usb-chip FIFO" in options, tell writes to FIFO.
    bool start(const TempDir& dir, const std::string& firmware,
               const std::vector<std::string>& options = {});

    int pid() const {
        return pid_;
    }

    // The report as it stands.
    Report report() const;

    // Waits until done holds for the report, or the board has ended.
    bool wait_report(const std::function<bool(const Report&)>& done, Patience p = patience);

    // Sends SIGTERM and waits for the board to end; its exit status, or
    // nothing when it did not end in time or ended by a signal.
    std::optional<int> stop(Patience p = patience);

    // Writes lines (each ending in a newline) into the board's USB chip pipe
    // in one write, as the rig does with what the driver sent; false when it
    // has none or the write failed.
    bool tell(const std::string& lines);

    // What the board wrote on stderr.
    std::string log() const;

    // CPU time the board has used so far, in seconds; -1 if unknown.
    double cpu_seconds() const;

    std::string link;
    std::string usb_chip; // the pipe given with --usb-chip, or ""

  private:
    int pid_ = -1;
    int pidfd_ = -1;
    int watch_ = -1;
    std::string report_path_;
    std::string log_path_;
};

// The path of a file the build made (board_files.h: what, "elf", "hex",
// "constant elf", "variant elf" of a chip or "boot loader", and whose); ""
// when it made none.
constexpr const char* built_file(std::string_view what, std::string_view of) {
    for (const built::File& file : built::files) {
        if (what == file.what && of == file.of) {
            return file.path;
        }
    }
    return "";
}

// A board as its maker sells it and as its users flash it, written here
// apart from the board table (boards/boards.cmake) and avr-board's rows, so
// that a wrong entry in either fails. The files come from the build, by the
// chip's and the boot loader's names (with_files).
struct TestBoard {
    const char* name;        // for gtest's names
    const char* table;       // the board table's name (make flash BOARD=)
    const char* board;       // avr-board --board
    const char* part;        // the chip: avrdude -p, avr-gcc -mmcu
    const char* boot_loader; // the table's name of its boot loader
    const char* programmer;  // avrdude -c
    const char* baud;        // avrdude -b
    const char* step;        // the X axis of its usual shield, as port and bit
    const char* dir;
    const char* enable;
    std::uint32_t boot_start;      // the boot section (its fuses' BOOTSZ), byte address
    std::uint32_t spm_page;        // bytes a page erase or write takes
    std::uint64_t spm_per_page;    // page erases and writes its boot loader makes of a page
                                   // (stk500v2 erases none at or above APP_END)
    double boot_seconds;           // below the boot loader's wait after a reset
    std::uint64_t resets_to_run;   // resets from an external one to the firmware
                                   // (Optiboot starts it with a watchdog reset)
    unsigned step_vector;          // TIMER1_COMPA's number on the chip
    const char* boot_hex = "";     // its boot loader, as built
    const char* elf = "";          // the firmware built for its chip
    const char* hex = "";          // the same, for avrdude
    const char* constant_elf = ""; // the firmware at a constant 1000 steps/s, no ramp
};

// The board with the build's files of its chip and boot loader.
constexpr TestBoard with_files(TestBoard board) {
    board.boot_hex = built_file("boot loader", board.boot_loader);
    board.elf = built_file("elf", board.part);
    board.hex = built_file("hex", board.part);
    board.constant_elf = built_file("constant elf", board.part);
    return board;
}

// The Uno (CNC shield V3), the Mega 2560 (RAMPS 1.4), the Nano with Optiboot,
// the Nano with the old boot loader (CNC shield for the Nano: the Uno's pins),
// the Duemilanove (CNC shield V3, the old Nano's boot loader) and the Mega
// 1280 (RAMPS 1.4, ATmegaBOOT); one row for each board of the table.
// clang-format off
constexpr TestBoard Boards[] = {
    with_files({.name = "Uno", .table = "uno", .board = "uno", .part = "atmega328p",
                .boot_loader = "optiboot_atmega328", .programmer = "arduino", .baud = "115200",
                .step = "D2", .dir = "D5", .enable = "B0", .boot_start = 0x7E00, .spm_page = 128,
                .spm_per_page = 2, .boot_seconds = 1.2, .resets_to_run = 2, .step_vector = 11}),
    with_files({.name = "Mega2560", .table = "mega2560", .board = "mega2560",
                .part = "atmega2560", .boot_loader = "stk500v2_atmega2560",
                .programmer = "wiring", .baud = "115200", .step = "F0", .dir = "F1",
                .enable = "D7", .boot_start = 0x3E000, .spm_page = 256, .spm_per_page = 1,
                .boot_seconds = 0.7, .resets_to_run = 1, .step_vector = 17}),
    with_files({.name = "Nano", .table = "nano", .board = "uno", .part = "atmega328p",
                .boot_loader = "optiboot_atmega328", .programmer = "arduino", .baud = "115200",
                .step = "D2", .dir = "D5", .enable = "B0", .boot_start = 0x7E00, .spm_page = 128,
                .spm_per_page = 2, .boot_seconds = 1.2, .resets_to_run = 2, .step_vector = 11}),
    with_files({.name = "NanoOldBootLoader", .table = "nano-old", .board = "nano-old",
                .part = "atmega328p", .boot_loader = "atmegaboot_atmega328",
                .programmer = "arduino", .baud = "57600", .step = "D2", .dir = "D5",
                .enable = "B0", .boot_start = 0x7800, .spm_page = 128, .spm_per_page = 2,
                .boot_seconds = 1.2, .resets_to_run = 1, .step_vector = 11}),
    with_files({.name = "Duemilanove", .table = "duemilanove", .board = "nano-old",
                .part = "atmega328p", .boot_loader = "atmegaboot_atmega328",
                .programmer = "arduino", .baud = "57600", .step = "D2", .dir = "D5",
                .enable = "B0", .boot_start = 0x7800, .spm_page = 128, .spm_per_page = 2,
                .boot_seconds = 1.2, .resets_to_run = 1, .step_vector = 11}),
    with_files({.name = "Mega1280", .table = "mega1280", .board = "mega1280",
                .part = "atmega1280", .boot_loader = "atmegaboot_atmega1280",
                .programmer = "arduino", .baud = "57600", .step = "F0", .dir = "F1",
                .enable = "D7", .boot_start = 0x1F000, .spm_page = 256, .spm_per_page = 2,
                .boot_seconds = 1.2, .resets_to_run = 1, .step_vector = 17}),
};
// clang-format on

// The tests' row of the board the table names name; nullptr when it has none.
constexpr const TestBoard* find_board(std::string_view name) {
    for (const TestBoard& board : Boards) {
        if (name == board.table) {
            return &board;
        }
    }
    return nullptr;
}

// The tests' row of a board the tests name; no build without it.
consteval const TestBoard& board_named(std::string_view name) {
    const TestBoard* board = find_board(name);
    if (board == nullptr) {
        throw "no row of that name in harness::Boards";
    }
    return *board;
}

static constexpr const TestBoard& Uno = board_named("uno");
static constexpr const TestBoard& Mega = board_named("mega2560");

// Names a board in gtest's messages.
inline void PrintTo(const TestBoard& board, std::ostream* out) {
    *out << board.name;
}

// The base of the suites that run the firmware on the emulated chip: the
// test's directory, the board, the program on a terminal. SetUp skips (see
// SKIP_OR_FAIL) when avr-board is not built; a failed case shows the
// program's screen, the board's report and its log.
class EmulatedChipTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Skips (see SKIP_OR_FAIL) when the firmware is not built (avr-g++
    // missing) and, with boot_loader, when the boot loaders are not (arduino-
    // core-avr missing); fails when the build made them but not the kind's
    // image or boot loader, naming it. Call it in SetUp, after this class's.
    void require(const TestBoard& kind, bool boot_loader);

    // The same for a file of the build (what, of, as built_file() takes it).
    void require_file(const char* what, const char* of);

    // What a failed case shows after the screen, the report and the log.
    virtual void show_more() {}

    // Starts the board with options in the test's directory (firmware "":
    // none, behind a boot loader) as the given kind of board.
    ::testing::AssertionResult start_board(const TestBoard& kind, const std::string& firmware,
                                           std::vector<std::string> options = {});

    TempDir dir;
    AvrBoard board;
    Host host;
};

// One setting of the move length and the step commands a move of it takes:
// chunks of 10000, 1200, 1000, 100 and 1, largest first.
struct MoveLength {
    std::uint64_t steps;
    std::uint64_t commands;
};

inline constexpr MoveLength Cycle[] = {{1, 1},    {8, 8},    {16, 16},  {100, 1},
                                       {1000, 1}, {1200, 1}, {10000, 1}};

// A direction of the motor and its key.
struct Direction {
    std::string_view key;
    bool clockwise;
    const char* name;
};

inline constexpr Direction Directions[] = {{keys::right, true, "clockwise (Cursor right)"},
                                           {keys::left, false, "counterclockwise (Cursor left)"}};

// The report's pulse counter of a DIR level.
const char* pulses_at(int level);

// Presses m on the host and waits for the menu to show steps.
void advance_to(Host& host, std::uint64_t steps);

// Presses the direction's key on the host and checks that the move of length
// gave exactly its pulses at the direction's DIR level (clockwise_level for
// clockwise) and one "r" per command (gtest failures).
void check_move(Host& host, AvrBoard& board, const Direction& direction, const MoveLength& length,
                int clockwise_level);

// One line of avr-board's edge trace (--steps-csv): the cycle of the 16 MHz
// clock, the event (STEP, DIR, RX, TX, ISR, RETI) and its value.
struct TraceEvent {
    std::uint64_t cycle;
    std::string event;
    unsigned value;
};

// The edge trace in file, in its order; empty when it cannot be read.
std::vector<TraceEvent> read_trace(const std::string& file);

} // namespace harness
