// avr-board: the controller board's firmware on a chip emulated by
// libsimavr, its serial line on a pty, its motor pins watched, from the
// host's first open of the port until SIGINT or SIGTERM. This header holds
// the board as a whole.
//
// The files of sim/avr/:
//   avr-board.cpp   the program: its options, into BoardSettings
//   avr_board.*     the board as a whole: the run loop, sleeps, resets, time
//   board_models.*  the boards of the board table: all that differs
//   chip.*          the emulated ATmega: firmware and boot loader loaded,
//                   the boot section locked, resets repaired for the bridge
//   pty_bridge.*    the pty and its opens, bridged to the chip's USART0
//   usb_chip.*      the USB serial chip between them: its pipe of lines from
//                   the host's driver, the reset on DTR's edge, garbling
//   usart_wire.*    a serial wire bit by bit (pure; the USB chip's model)
//   motor.*         the stepper driver: STEP pulses counted and timed
//   trace.*         the edge trace (CSV, VCD) and the interrupts' runs
//   report.*        the status file and the summary on stderr
//
// Principles:
//  - The chip starts only once the host has opened the port; with a USB chip
//    told its lines (usb_chip.hpp) it starts at once, as a board starts when
//    it is plugged in (no external reset: the boot loader starts the
//    application at once).
//  - Time: the core executes instructions as fast as it can (about three to
//    four times a real ATmega). When the firmware sleeps and one of the
//    chip's timers will wake it, the sleep is skipped at once by default, so a
//    move of many steps takes far less than its real time; with realtime set,
//    the sleep lasts until the wall clock has caught up with emulated time.
//    When the firmware sleeps and nothing but a byte from the host can wake
//    it, the board sleeps in poll() until one comes: an idle board uses no CPU.
//  - Every wait is a ppoll() on the pty, the inotify watch, the USB chip's
//    pipe and a signalfd.
//  - With a boot loader the board is as sold: the chip starts in its boot
//    section, resets whenever the port goes from no opener to one (as DTR
//    resets it; with a USB chip, on each edge of DTR going on instead), and
//    while it runs the boot loader, which counts cycles for its time-outs
//    and never sleeps, emulated time is held to the wall clock. Resets
//    happen between runs of the core, never inside its sleep hook.
#pragma once

#include "board_models.hpp"
#include "motor.hpp"

#include <cstdint>

namespace avrboard {

struct BoardSettings {
    const BoardModel* model; // the board
    const char* firmware;    // the .elf to run
    const char* link;        // where the port appears
    const char* report;      // status file, or nullptr
    Pin step;
    Pin dir;
    Pin enable;
    bool realtime;
    const char* bootloader; // Intel hex file for the boot section, or nullptr
    const char* steps_csv;  // CSV of the edge trace, or nullptr
    const char* vcd;        // VCD trace, or nullptr
    const char* usb_chip;   // named pipe of the USB chip's lines, or nullptr
};

// Wall-clock nanoseconds when the chip started (0 before), and of the time
// since, those spent asleep while the firmware waited for a byte or held to
// the wall clock while the boot loader ran.
extern std::uint64_t StartWallNs;
extern std::uint64_t IdleWallNs;

// Emulated cycles the chip spent asleep (skipped, waited for or idle); the
// rest of its cycles it spent executing instructions.
extern std::uint64_t SleepCycles;

// Monotonic wall-clock time in nanoseconds.
std::uint64_t wall_ns();

// Runs the board until a signal ends it; 0 then, 1 when it cannot be set up.
int board_run(const BoardSettings& settings);

} // namespace avrboard
