// commands-host-motion-bench: the time each move length of the cycle takes
// through the real host on the emulated chip, against its ideal trapezoid and
// against a constant 1000 steps per second, from avr-board's edge trace.
//
//   commands-host-motion-bench [--plot-data FILE]
//
// The host (commands-host-sim) runs on a pty against avr-board, and the
// operator's keys move the motor clockwise by each length of the cycle, once
// with the shipped firmware and once with a build at a constant 1000 steps/s,
// and once more with the Mega 2560's build on the emulated Mega.
// A move's time is the board's: from each step command's byte reaching the
// USART to its "r" leaving it, summed over the move's commands (8 and 16
// steps are 8 and 16 one-step commands); the host's time between commands
// is left out, since the emulated chip does not keep time while it waits.
// Ends with the table and exits with 1 when a target is missed. With
// --plot-data it writes, per length, the time from the move's first edge and
// the rate of each step period for gnuplot (one block per length).
#include "harness/avr_board.hpp"
#include "harness/harness.hpp"
#include "harness/motion_trace.hpp"

#include "firmware/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef AVR_BOARD_EXE
#define AVR_BOARD_EXE ""
#endif
#ifndef CONSTANT_MAX_RATE
#define CONSTANT_MAX_RATE 1000
#endif

namespace {

using harness::ChipHz;
using harness::Profile;
using harness::TracedMove;

// A length of the cycle and the step commands the host sends for it.
struct Length {
    std::uint64_t steps;
    unsigned commands;
};
constexpr Length Cycle[] = {{1, 1}, {8, 8}, {16, 16}, {100, 1}, {1000, 1}, {1200, 1}, {10000, 1}};

// What one run of the cycle gave: per length its commands in the trace.
struct Run {
    bool ok = false;
    std::vector<std::vector<TracedMove>> lengths;
};

// Runs the host against avr-board as board (avr-board --board) with
// firmware and moves clockwise by every length of the cycle.
Run run_cycle(const char* firmware, const char* board_name = "uno") {
    Run run;
    harness::TempDir dir;
    harness::AvrBoard board;
    std::string csv = dir.file("steps.csv");
    if (!board.start(dir, firmware, {"--board", board_name, "--steps-csv", csv})) {
        std::fprintf(stderr, "motion bench: avr-board did not start\n%s", board.log().c_str());
        return run;
    }
    harness::Host host;
    harness::HostOptions options;
    options.dir = dir.path();
    if (!host.start(options) || !host.wait_row(3, "current value = 1 step(s)")) {
        std::fprintf(stderr, "motion bench: the host did not show its menu\n");
        return run;
    }
    std::uint64_t acks = 0;
    bool first = true;
    for (const Length& length : Cycle) {
        if (!first &&
            (!host.send("m") ||
             !host.wait_row(3, "current value = " + std::to_string(length.steps) + " step(s)"))) {
            std::fprintf(stderr, "motion bench: m did not advance the move length\n");
            return run;
        }
        first = false;
        acks += length.commands;
        if (!host.send(harness::keys::right) || !board.wait_report([&](const harness::Report& r) {
                return harness::num(r, "acks") >= acks;
            })) {
            std::fprintf(stderr, "motion bench: the move of %llu steps did not end\n",
                         static_cast<unsigned long long>(length.steps));
            return run;
        }
    }
    host.send(harness::keys::esc);
    host.wait_text("Exit program (y/n)?");
    host.send("y");
    host.wait_exit();
    board.stop();

    std::vector<TracedMove> moves = harness::traced_moves(harness::read_trace(csv));
    std::size_t next = 0;
    for (const Length& length : Cycle) {
        if (next + length.commands > moves.size()) {
            std::fprintf(stderr, "motion bench: the trace holds too few step commands\n");
            return run;
        }
        run.lengths.emplace_back(moves.begin() + static_cast<std::ptrdiff_t>(next),
                                 moves.begin() +
                                     static_cast<std::ptrdiff_t>(next + length.commands));
        next += length.commands;
    }
    run.ok = true;
    return run;
}

// The board's time of a move in cycles: received to "r", over its commands.
double move_cycles(const std::vector<TracedMove>& commands) {
    double total = 0;
    for (const TracedMove& command : commands) {
        if (!command.acks.empty()) {
            total += static_cast<double>(command.acks.front() - command.received);
        }
    }
    return total;
}

// The largest difference in cycles between an interval of the commands and
// the exact profile's.
double worst_interval_error(const std::vector<TracedMove>& commands, const Profile& profile) {
    double worst = 0;
    for (const TracedMove& command : commands) {
        std::uint64_t steps = command.rises.size();
        for (std::size_t j = 0; j + 1 < steps; j++) {
            double interval = static_cast<double>(command.rises[j + 1] - command.rises[j]);
            worst =
                std::max(worst, std::abs(interval - harness::ideal_interval(profile, steps, j)));
        }
    }
    return worst;
}

// Writes one block per length: time from the move's first edge (ms) and the
// rate (steps/s) of the step period that begins at each edge, the commands
// of a length laid end to end in board time.
bool write_plot_data(const char* path, const Run& run, const Profile& profile) {
    std::FILE* out = std::fopen(path, "w");
    if (out == nullptr) {
        std::perror(path);
        return false;
    }
    std::fprintf(out,
                 "#title Step rate of one move of each length on the emulated chip: START\\_RATE "
                 "%d, MAX\\_RATE %d steps/s, ACCELERATION %d steps/s²\n",
                 START_RATE, MAX_RATE, ACCELERATION);
    for (std::size_t i = 0; i < run.lengths.size(); i++) {
        std::fprintf(out, "# %llu steps: time_ms rate_steps_per_s\n",
                     static_cast<unsigned long long>(Cycle[i].steps));
        double base = 0;   // board time of the commands before, in cycles
        double first = -1; // cycles from the first command's byte to its first edge
        for (const TracedMove& command : run.lengths[i]) {
            const auto& rises = command.rises;
            if (rises.empty() || command.acks.empty()) {
                continue;
            }
            if (first < 0) {
                first = static_cast<double>(rises[0] - command.received);
            }
            double rate = 0;
            double at = 0;
            for (std::size_t k = 0; k < rises.size(); k++) {
                double period = k + 1 < rises.size() ? static_cast<double>(rises[k + 1] - rises[k])
                                                     : ChipHz / profile.start;
                at = base + static_cast<double>(rises[k] - command.received) - first;
                rate = ChipHz / period;
                std::fprintf(out, "%.4f %.1f\n", at * 1e3 / ChipHz, rate);
            }
            // The end of the last period, so that a step plot draws it.
            std::fprintf(out, "%.4f %.1f\n", (at + ChipHz / profile.start) * 1e3 / ChipHz, rate);
            base += static_cast<double>(command.acks.front() - command.received);
        }
        std::fprintf(out, "\n\n");
    }
    return std::fclose(out) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const char* plot_data = nullptr;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--plot-data") == 0 && i + 1 < argc) {
            plot_data = argv[++i];
        } else {
            std::fprintf(stderr, "usage: commands-host-motion-bench [--plot-data FILE]\n");
            return 2;
        }
    }
    if (AVR_BOARD_EXE[0] == '\0') {
        std::fprintf(stderr, "motion bench: avr-board or the firmware is not built\n");
        return 1;
    }
    const Profile ramp{START_RATE, MAX_RATE, ACCELERATION};
    const Profile constant{CONSTANT_MAX_RATE, CONSTANT_MAX_RATE, 0};

    Run ramped = run_cycle(harness::Uno.elf);
    if (!ramped.ok) {
        return 1;
    }
    if (plot_data != nullptr) {
        return write_plot_data(plot_data, ramped, ramp) ? 0 : 1;
    }
    Run flat = run_cycle(harness::Uno.constant_elf);
    if (!flat.ok) {
        return 1;
    }
    Run mega;
    if (harness::Mega.elf[0] != '\0') {
        mega = run_cycle(harness::Mega.elf, "mega2560");
        if (!mega.ok) {
            return 1;
        }
    }

    std::printf("Profile: START_RATE %d, MAX_RATE %d steps/s, ACCELERATION %d steps/s^2; "
                "against a constant %d steps/s\n\n",
                START_RATE, MAX_RATE, ACCELERATION, CONSTANT_MAX_RATE);
    std::printf("| steps | commands | ramped, measured | ideal trapezoid | measured / ideal "
                "| constant %d/s, measured | faster by | Mega 2560, measured |\n",
                CONSTANT_MAX_RATE);
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    double ratio_10000 = 0;
    double mega_10000 = 0;
    double worst = 0;
    for (std::size_t i = 0; i < std::size(Cycle); i++) {
        const Length& length = Cycle[i];
        double measured = move_cycles(ramped.lengths[i]) / ChipHz;
        double ideal = static_cast<double>(length.commands) *
                       harness::ideal_trapezoid_seconds(ramp, length.steps / length.commands);
        double slow = move_cycles(flat.lengths[i]) / ChipHz;
        double on_mega = mega.ok ? move_cycles(mega.lengths[i]) / ChipHz : 0;
        std::printf("| %llu | %u | %.2f ms | %.2f ms | %.4f | %.2f ms | %.2fx | %.3f ms |\n",
                    static_cast<unsigned long long>(length.steps), length.commands, measured * 1e3,
                    ideal * 1e3, measured / ideal, slow * 1e3, slow / measured, on_mega * 1e3);
        if (length.steps == 10000) {
            ratio_10000 = measured / ideal;
            mega_10000 = mega.ok ? on_mega / measured : 1;
        }
        worst = std::max(worst, worst_interval_error(ramped.lengths[i], ramp));
        worst = std::max(worst, worst_interval_error(flat.lengths[i], constant));
        if (mega.ok) {
            worst = std::max(worst, worst_interval_error(mega.lengths[i], ramp));
        }
    }
    bool time_ok = std::abs(ratio_10000 - 1) <= 0.015;
    bool intervals_ok = worst <= 5;
    bool mega_ok = std::abs(mega_10000 - 1) <= 0.001;
    if (mega.ok) {
        std::printf(
            "\n10000-step move on the Mega 2560 within 0.1 %% of the Uno's: %+.4f %% (%s)\n",
            (mega_10000 - 1) * 100, mega_ok ? "pass" : "FAIL");
    }
    std::printf("\n10000-step move within 1.5 %% of its ideal trapezoid: %+.3f %% (%s)\n",
                (ratio_10000 - 1) * 100, time_ok ? "pass" : "FAIL");
    std::printf("every interval within 5 cycles of the exact profile (quiet line): largest "
                "difference %.2f cycles (%s)\n",
                worst, intervals_ok ? "pass" : "FAIL");
    return time_ok && intervals_ok && mega_ok ? 0 : 1;
}
