// What the emulated board tells about itself; see report.hpp.
#include "report.hpp"

#include "avr_board.hpp"
#include "board_models.hpp"
#include "chip.hpp"
#include "motor.hpp"
#include "pty_bridge.hpp"
#include "usb_chip.hpp"

#include "posix/retry.hpp"
#include "posix/write_all.hpp"
#include "usart_wire.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include <cstdint>
#include <fcntl.h>
#include <simavr/sim_avr.h>
#include <unistd.h>

namespace avrboard {

// Turns the emulated board's shared state into text for people and scripts. The counters belong to
// the chip, motor, bridge and USB chip modules; the code here only reads them, at the moment of
// the call. One path builds a complete name=value report in memory and then swaps it in for the
// old file. The other prints totals and speed to stderr. Both take their cycle and wall-clock
// figures from the same two helpers, which give 0 until the chip has started.
const char* ReportPath = nullptr;
const char* BoardState = "waiting";

namespace {

bool ReportFailed = false; // said once on stderr

// The name of the host's state.
const char* host_name() {
    switch (HostState) {
    case Host::Waiting:
        return "waiting";
    case Host::Open:
        return "open";
    case Host::Closed:
        return "closed";
    }
    // Reached only if HostState holds none of the enumerators.
    return "?";
}

// Emulated cycles since the chip started.
std::uint64_t run_cycles() {
    // The null test comes first because a report can be asked for before a chip is loaded.
    return Chip != nullptr && StartWallNs != 0 ? Chip->cycle : 0;
}

// Wall-clock nanoseconds since the chip started.
std::uint64_t run_wall_ns() {
    // A StartWallNs of 0 means not started; without the test the subtraction would return the
    // whole clock reading.
    return StartWallNs != 0 ? wall_ns() - StartWallNs : 0;
}

} // namespace

void report_write() {
    if (ReportPath == nullptr) {
        return;
    }
    // Read once, so that cycles and emulated_us describe the same instant.
    std::uint64_t cycles = run_cycles();
    std::string text;
    auto line = [&text](const char* name, const std::string& value) {
        text += name;
        text += '=';
        text += value;
        text += '\n';
    };
    auto number = [&line](const char* name, std::uint64_t value) {
        line(name, std::to_string(value));
    };
    line("board", Model->name);
    line("step_pin", pin_name(Wiring.step));
    line("dir_pin", pin_name(Wiring.dir));
    line("enable_pin", pin_name(Wiring.enable));
    line("state", BoardState);
    line("host", host_name());
    number("cycles", cycles);
    // Integer division drops the fraction: 1999 ns is reported as 1 us.
    number("emulated_us", cycles_to_ns(cycles) / 1000);
    number("wall_us", run_wall_ns() / 1000);
    number("idle_wall_us", IdleWallNs / 1000);
    number("sleep_cycles", SleepCycles);
    number("bytes_in", Bridge.bytes_in);
    number("ready", Bridge.ready);
    number("acks", Bridge.acks);
    number("other_out", Bridge.other_out);
    number("pulses_dir_low", Motor.pulses_dir_low);
    number("pulses_dir_high", Motor.pulses_dir_high);
    number("dir", static_cast<std::uint64_t>(Motor.dir_level));
    line("enable", motor_enable());
    number("min_high_ns", Motor.min_high_ns);
    number("min_low_ns", Motor.min_low_ns);
    number("min_interval_ns", Motor.min_interval_ns);
    number("min_dir_setup_ns", Motor.min_dir_setup_ns);
    number("min_dir_hold_ns", Motor.min_dir_hold_ns);
    number("resets", ChipEvents.resets);
    number("spm_refused", ChipEvents.spm_refused);
    number("boot_out", Bridge.boot_out);
    if (UsbChipOn) {
        number("dtr_resets", UsbChip.dtr_resets);
        number("dtr", UsbChip.dtr ? 1 : 0);
        number("rts", UsbChip.rts ? 1 : 0);
        line("coding", coding_text(UsbChip.coding));
        // A negative latency means none has been told; the cast would turn it into a huge number,
        // so the line is left out.
        if (UsbChip.latency_ms >= 0) {
            number("latency", static_cast<std::uint64_t>(UsbChip.latency_ms));
        }
        number("garbled_in", UsbChip.garbled_in);
        number("garbled_out", UsbChip.garbled_out);
    }

    // Being in the same directory keeps both names on one file system, which rename needs. O_TRUNC
    // clears whatever a failed attempt left under this name.
    std::string temporary = std::string(ReportPath) + ".new";
    int fd = posix::retry(
        [&] { return open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); });
    bool ok = fd >= 0 && posix::write_all(fd, text.data(), text.size());
    // Closed even after a failed write, so the descriptor is not leaked; a failing close also
    // counts as a failed report.
    if (fd >= 0 && close(fd) != 0) {
        ok = false;
    }
    // Skipped after any failure, which leaves the previous report in place.
    if (ok && rename(temporary.c_str(), ReportPath) != 0) {
        ok = false;
    }
    // Later failures stay silent, but each call still tries to write.
    if (!ok && !ReportFailed) {
        std::fprintf(stderr, "avr-board: cannot write the report %s: %s\n", ReportPath,
                     std::strerror(errno));
        ReportFailed = true;
    }
}

void report_summary() {
    std::uint64_t cycles = run_cycles();
    double emulated = static_cast<double>(cycles_to_ns(cycles)) / 1e9;
    double wall = static_cast<double>(run_wall_ns()) / 1e9;
    double busy = wall - static_cast<double>(IdleWallNs) / 1e9;
    // Unsigned subtraction, so SleepCycles must not exceed cycles. At 16 MHz, 32,000,000 cycles
    // with 24,000,000 slept leave 0.5 s of instructions; with 0.05 s busy, the speed printed is
    // 10.0. A busy time of 0 or less prints 0.0 instead of dividing.
    double ran = static_cast<double>(cycles_to_ns(cycles - SleepCycles)) / 1e9;
    std::fprintf(stderr,
                 "avr-board: %" PRIu64 " %s with DIR high, %" PRIu64 " with DIR low; %" PRIu64
                 " ready and %" PRIu64 " acknowledge bytes sent, %" PRIu64 " bytes received\n"
                 "avr-board: %.3f s emulated in %.3f s (%.3f s of it not idle); the core ran "
                 "%.3f s of instructions, at %.1f times a real chip's speed\n",
                 Motor.pulses_dir_high, Motor.pulses_dir_high == 1 ? "pulse" : "pulses",
                 Motor.pulses_dir_low, Bridge.ready, Bridge.acks, Bridge.bytes_in, emulated, wall,
                 busy, ran, busy > 0 ? ran / busy : 0.0);
}

} // namespace avrboard
