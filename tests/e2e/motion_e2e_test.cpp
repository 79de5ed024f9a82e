// The motion the firmware makes, proven pulse by pulse on the emulated chip:
// a client on the board's port sends the step commands of every move length
// of the cycle in both directions, on a quiet line and on a line where bytes
// of noise keep arriving at every phase of the step period; avr-board writes
// the cycle of every STEP and DIR edge, byte and interrupt (--steps-csv), and
// the test checks each move against the profile it computes itself from the
// build's START_RATE, MAX_RATE and ACCELERATION, on the Uno and on the Mega
// 2560 (the same profile at the same 16 MHz, on the RAMPS pins).
//
// The edge times are exact to the cycle and the emulation is deterministic,
// so the tolerances are in cycles and do not depend on the machine's load.
#include "harness/avr_board.hpp"
#include "harness/harness.hpp"
#include "harness/motion_trace.hpp"
#include "harness/read_byte.hpp"

#include "firmware/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using harness::ChipHz;
using harness::Profile;
using harness::TracedMove;

#ifndef CONSTANT_MAX_RATE
#define CONSTANT_MAX_RATE 1000
#endif

// With bytes arriving, the emulated chip wakes from sleep a cycle late now
// and then (the firmware's path to the edge is the same every time), so an
// edge may come one cycle late.
constexpr double WakeJitter = 1;

// Every interval within this many cycles of the exact profile, and every
// edge within it of the exact profile's edge time counted from the move's
// first edge: the firmware rounds each edge time to the cycle, and the
// emulator's wake-up jitter.
constexpr double IntervalTolerance = 1 + WakeJitter;

// STEP high and low time and DIR set-up, in cycles, as set.
constexpr std::uint64_t PulseCycles = STEP_PULSE_US * 16;
constexpr std::uint64_t SetupCycles = DIR_SETUP_US * 16;

// The longest the step interrupt may run (entry to reti), in cycles: the
// pulse and 90 cycles, a tenth of the default shortest interval (1600).
constexpr std::uint64_t StepInterruptLimit = 90 + PulseCycles;

// A firmware build, its profile and the board it is built for.
struct Build {
    const char* name;
    const char* image; // "elf" or "constant elf" (harness::built_file)
    Profile profile;
    const harness::TestBoard* kind;
};

const Build Builds[] = {
    {"Default", "elf", {START_RATE, MAX_RATE, ACCELERATION}, &harness::Uno},
    {"Constant", "constant elf", {CONSTANT_MAX_RATE, CONSTANT_MAX_RATE, 0}, &harness::Uno},
    {"Mega2560", "elf", {START_RATE, MAX_RATE, ACCELERATION}, &harness::Mega},
    {"Mega2560Constant", "constant elf", {CONSTANT_MAX_RATE, CONSTANT_MAX_RATE, 0}, &harness::Mega},
};

// The move lengths of the cycle, as the host sends them: step commands of
// chunks, largest first (1: 23/24, 100: 15/16, 1000: 17/18, 1200: 19/20,
// 10000: 21/22; odd counterclockwise).
struct Length {
    std::uint64_t steps;
    unsigned commands;
    unsigned ccw_code;
    std::uint64_t chunk;
};
constexpr Length Cycle[] = {{1, 1, 23, 1},        {8, 8, 23, 1},       {16, 16, 23, 1},
                            {100, 1, 15, 100},    {1000, 1, 17, 1000}, {1200, 1, 19, 1200},
                            {10000, 1, 21, 10000}};

// Cycles of one byte on the line at the firmware's 117647 baud (10 bits).
constexpr double ByteCycles = 10 * ChipHz / 117647.0;

struct Case {
    const Build* build;
    bool noisy;
};

// Names a case in gtest's messages.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.build->name << (c.noisy ? " build, noisy line" : " build, quiet line");
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.build->name) + (info.param.noisy ? "NoisyLine" : "QuietLine");
}

// The exact time in cycles of a command of steps steps, from its first edge
// to the end of the rest after its last.
double move_cycles(const Profile& profile, std::uint64_t steps) {
    double total = ChipHz / (profile.acceleration > 0 ? profile.start : profile.top);
    for (std::uint64_t j = 0; j + 1 < steps; j++) {
        total += harness::ideal_interval(profile, steps, j);
    }
    return total;
}

class Motion : public harness::EmulatedChipTest, public ::testing::WithParamInterface<Case> {
  protected:
    void SetUp() override {
        EmulatedChipTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) {
            require_file(GetParam().build->image, GetParam().build->kind->part);
        }
    }

    void TearDown() override {
        if (port_ >= 0) {
            close(port_);
        }
        EmulatedChipTest::TearDown();
    }

    // Reads one byte; nothing when none came in time. While it waits, it
    // writes the noise still owed to the line.
    std::optional<unsigned char> read_byte(harness::Patience p = harness::patience) {
        return harness::read_byte(port_, Clock::now() + p, [this] {
            write_noise();
            return static_cast<short>(noise_owed_ > 0 ? POLLOUT : 0);
        });
    }

    // Writes as much of the owed noise as the line takes now: bytes that
    // are no step command (the USART's idle pattern, 0, 255, "AT").
    void write_noise() {
        static const unsigned char Noise[] = {0x55, 0x00, 0xFF, 'A', 'T'};
        while (noise_owed_ > 0) {
            unsigned char chunk[512];
            std::size_t size = std::min<std::size_t>(sizeof chunk, noise_owed_);
            for (std::size_t i = 0; i < size; i++) {
                chunk[i] = Noise[(noise_sent_ + i) % sizeof Noise];
            }
            ssize_t n = write(port_, chunk, size);
            if (n <= 0) {
                return;
            }
            noise_owed_ -= static_cast<std::size_t>(n);
            noise_sent_ += static_cast<std::size_t>(n);
        }
    }

    // Sends one step command, with noise to last its move on a noisy line,
    // and waits for its "r".
    void command(unsigned code, std::uint64_t steps) {
        unsigned char byte = static_cast<unsigned char>(code);
        ASSERT_EQ(write(port_, &byte, 1), 1);
        if (GetParam().noisy) {
            noise_owed_ += static_cast<std::size_t>(
                move_cycles(GetParam().build->profile, steps) / ByteCycles + 4);
        }
        // The move's own time ten times over beside the usual patience: an
        // emulated chip on an emulated machine may run at a tenth of real
        // time; a board that never answers still fails.
        auto move_ms =
            static_cast<long>(move_cycles(GetParam().build->profile, steps) / ChipHz * 1000.0);
        ASSERT_EQ(read_byte(harness::patience + harness::Patience(10 * move_ms)),
                  std::optional<unsigned char>('r'))
            << "step command " << code;
        sent_.push_back(code);
    }

    int port_ = -1;
    std::size_t noise_owed_ = 0;
    std::size_t noise_sent_ = 0;
    std::vector<unsigned> sent_;
};

// Checks one traced move of steps steps at DIR level against the profile;
// previous is the move before it, or nullptr.
void check_move(const TracedMove& move, const TracedMove* previous, std::uint64_t steps, int level,
                const Profile& profile) {
    // Exact count, DIR at every rising edge, one "r" after the last pulse.
    ASSERT_EQ(move.rises.size(), steps);
    ASSERT_EQ(move.falls.size(), steps);
    for (std::size_t i = 0; i < steps; i++) {
        ASSERT_EQ(move.dir_at_rise[i], level) << "edge " << i;
    }
    ASSERT_EQ(move.acks.size(), 1u);
    EXPECT_GT(move.acks[0], move.falls.back());

    // STEP high and low times, DIR set-up.
    for (std::size_t i = 0; i < steps; i++) {
        EXPECT_GE(move.falls[i] - move.rises[i], PulseCycles) << "high time of edge " << i;
        if (i + 1 < steps) {
            EXPECT_GE(move.rises[i + 1] - move.falls[i], PulseCycles) << "low time after " << i;
        }
    }
    for (std::uint64_t change : move.dir_changes) {
        EXPECT_LT(change, move.rises[0]) << "DIR changed during the move";
        EXPECT_GE(move.rises[0] - change, SetupCycles) << "DIR set-up";
    }

    // Intervals against the exact profile, edge times without build-up.
    double slowest = ChipHz / (profile.acceleration > 0 ? profile.start : profile.top);
    double offset = 0;
    double worst = 0;
    double worst_offset = 0;
    for (std::size_t j = 0; j + 1 < steps; j++) {
        double interval = static_cast<double>(move.rises[j + 1] - move.rises[j]);
        double ideal = harness::ideal_interval(profile, steps, j);
        worst = std::max(worst, std::abs(interval - ideal));
        offset += interval - ideal;
        worst_offset = std::max(worst_offset, std::abs(offset));
        if (j > 0) {
            // The rate changes by at most what A allows (v'^2 - v^2 = 2 A),
            // and what the tolerance of both intervals adds.
            double before = static_cast<double>(move.rises[j] - move.rises[j - 1]);
            double change = std::abs(ChipHz / interval - ChipHz / before);
            double allowed = profile.acceleration * std::max(interval, before) / ChipHz +
                             ChipHz * IntervalTolerance / (interval * interval) +
                             ChipHz * IntervalTolerance / (before * before);
            EXPECT_LE(change, allowed) << "rate change at interval " << j;
        }
    }
    EXPECT_LE(worst, IntervalTolerance) << "largest interval error";
    EXPECT_LE(worst_offset, IntervalTolerance) << "largest edge time error";
    if (steps >= 2) {
        EXPECT_GE(static_cast<double>(move.rises[1] - move.rises[0]),
                  std::floor(slowest) - WakeJitter);
        const std::size_t last = move.rises.size() - 1;
        EXPECT_GE(static_cast<double>(move.rises[last] - move.rises[last - 1]),
                  std::floor(slowest) - WakeJitter);
    }

    // The "r" only once the motor has stopped: one slowest interval after
    // the last edge.
    EXPECT_GE(static_cast<double>(move.acks[0] - move.rises.back()),
              std::floor(slowest) - WakeJitter);

    // The move before has stopped: its last edge lies at least one slowest
    // interval back, and DIR changes only after that.
    if (previous != nullptr && !previous->rises.empty()) {
        EXPECT_GE(static_cast<double>(move.rises[0] - previous->rises.back()), std::floor(slowest));
        for (std::uint64_t change : move.dir_changes) {
            EXPECT_GE(static_cast<double>(change - previous->rises.back()), std::floor(slowest));
        }
    }
}

TEST_P(Motion, EveryMoveLengthBothWaysFollowsTheProfileEdgeByEdge) {
    const Build& build = *GetParam().build;
    std::string csv = dir.file("steps.csv");
    ASSERT_TRUE(start_board(*build.kind, harness::built_file(build.image, build.kind->part),
                            {"--steps-csv", csv}));
    port_ = open(board.link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(port_, 0);
    ASSERT_EQ(read_byte(), std::optional<unsigned char>('X'));

    struct Expected {
        std::uint64_t steps;
        int level;
        std::string what;
    };
    std::vector<Expected> expected;
    for (const Length& length : Cycle) {
        for (bool clockwise : {true, false}) {
            unsigned code = length.ccw_code + (clockwise ? 1 : 0);
            for (unsigned i = 0; i < length.commands; i++) {
                ASSERT_NO_FATAL_FAILURE(command(code, length.chunk));
                int level = clockwise ? DIR_CLOCKWISE_LEVEL : 1 - DIR_CLOCKWISE_LEVEL;
                expected.push_back({length.chunk, level,
                                    std::to_string(length.steps) + " steps " +
                                        (clockwise ? "clockwise" : "counterclockwise") +
                                        ", command " + std::to_string(i + 1)});
            }
        }
    }
    ASSERT_EQ(board.stop(), std::optional<int>(0));

    std::vector<harness::TraceEvent> trace = harness::read_trace(csv);
    std::vector<TracedMove> moves = harness::traced_moves(trace);
    ASSERT_EQ(moves.size(), expected.size());
    for (std::size_t m = 0; m < moves.size(); m++) {
        SCOPED_TRACE(expected[m].what);
        ASSERT_EQ(moves[m].code, sent_[m]);
        check_move(moves[m], m > 0 ? &moves[m - 1] : nullptr, expected[m].steps, expected[m].level,
                   build.profile);
        if (HasFatalFailure()) {
            return;
        }
    }

    // The step interrupt's longest run, entry to reti.
    std::uint64_t entered = 0;
    std::uint64_t longest = 0;
    for (const harness::TraceEvent& e : trace) {
        if (e.value == build.kind->step_vector && e.event == "ISR") {
            entered = e.cycle;
        } else if (e.value == build.kind->step_vector && e.event == "RETI") {
            longest = std::max(longest, e.cycle - entered);
        }
    }
    EXPECT_GT(longest, 0u);
    EXPECT_LE(longest, StepInterruptLimit);
    std::cout << "step interrupt: longest " << longest << " cycles, "
              << 100.0 * static_cast<double>(longest) * build.profile.top / ChipHz
              << " % of the shortest interval\n";

    if (GetParam().noisy) {
        // Bytes arrived at every phase of the step period: in each of 16
        // equal parts of an interval, over all the moves' intervals.
        int parts[16] = {};
        std::size_t during = 0;
        for (const TracedMove& move : moves) {
            for (std::uint64_t byte : move.noise) {
                auto next = std::upper_bound(move.rises.begin(), move.rises.end(), byte);
                if (next == move.rises.begin() || next == move.rises.end()) {
                    continue;
                }
                double phase = static_cast<double>(byte - *(next - 1)) /
                               static_cast<double>(*next - *(next - 1));
                parts[std::min(15, static_cast<int>(phase * 16))]++;
                during++;
            }
        }
        std::cout << during << " bytes arrived between the edges of a move\n";
        for (int part = 0; part < 16; part++) {
            EXPECT_GT(parts[part], 0) << "no byte arrived in part " << part << " of the period";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Motion,
                         ::testing::Values(Case{&Builds[0], false}, Case{&Builds[0], true},
                                           Case{&Builds[1], false}, Case{&Builds[1], true},
                                           Case{&Builds[2], false}, Case{&Builds[2], true},
                                           Case{&Builds[3], false}, Case{&Builds[3], true}),
                         case_name);

} // namespace

namespace {

// The VCD trace (--vcd) holds the STEP and DIR edges and the serial bytes:
// one move of 100 steps shows as 100 rising STEP edges, the step command as
// the value of RX_byte and its "r" as that of TX_byte.
class MotionTrace : public harness::EmulatedChipTest {
  protected:
    void SetUp() override {
        EmulatedChipTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) {
            require(harness::Uno, false);
        }
    }
};

TEST_F(MotionTrace, VcdHoldsTheStepEdgesAndTheBytes) {
    std::string vcd = dir.file("trace.vcd");
    ASSERT_TRUE(start_board(harness::Uno, harness::Uno.elf, {"--vcd", vcd}));
    int port = open(board.link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(port, 0);
    // One byte from the port, waiting at most the patience.
    auto read_one = [port]() -> int {
        pollfd fd = {port, POLLIN, 0};
        int n;
        do {
            n = poll(&fd, 1, static_cast<int>(harness::patience.count()));
        } while (n < 0 && errno == EINTR);
        unsigned char byte = 0;
        return n == 1 && read(port, &byte, 1) == 1 ? byte : -1;
    };
    EXPECT_EQ(read_one(), 'X');
    unsigned char command = 16; // 100 steps clockwise
    ASSERT_EQ(write(port, &command, 1), 1);
    EXPECT_EQ(read_one(), 'r');
    close(port);
    ASSERT_EQ(board.stop(), std::optional<int>(0)) << board.log();

    std::ifstream file(vcd);
    std::string line;
    std::map<std::string, std::string> ids; // signal name to VCD identifier
    std::map<std::string, std::vector<std::string>> values;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "$var") {
            std::string kind, width, id, name;
            words >> kind >> width >> id >> name;
            ids[name] = id;
        } else if (first.size() >= 2 && (first[0] == '0' || first[0] == '1')) {
            values[first.substr(1)].push_back(first.substr(0, 1));
        } else if (first.size() > 1 && first[0] == 'b') {
            std::string id;
            words >> id;
            values[id].push_back(first.substr(1));
        }
    }
    ASSERT_EQ(ids.count("STEP"), 1u);
    ASSERT_EQ(ids.count("DIR"), 1u);
    const auto& step = values[ids["STEP"]];
    EXPECT_EQ(std::count(step.begin(), step.end(), "1"), 100);
    const auto& dir_levels = values[ids["DIR"]];
    ASSERT_FALSE(dir_levels.empty());
    EXPECT_EQ(dir_levels.back(), std::to_string(DIR_CLOCKWISE_LEVEL));
    const auto& rx = values[ids["RX_byte"]];
    EXPECT_NE(std::find(rx.begin(), rx.end(), "00010000"), rx.end());
    const auto& tx = values[ids["TX_byte"]];
    EXPECT_NE(std::find(tx.begin(), tx.end(), "01110010"), tx.end());
}

} // namespace
