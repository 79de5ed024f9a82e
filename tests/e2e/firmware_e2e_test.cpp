// The whole chain on this machine: the host on a terminal, the controller
// board's firmware on an emulated ATmega328P (avr-board) whose serial line is
// linked at ./ttyACM0 in the test's directory, and the motor's STEP and DIR
// pins watched by the emulated board.
//
// avr-board rewrites a status report after every ready and acknowledge byte
// the firmware sends, before the byte reaches the host; the tests wait for the
// report to change and for the host's screen, never for a fixed time.
#include "harness/avr_board.hpp"
#include "harness/harness.hpp"
#include "harness/read_byte.hpp"

#include "firmware/settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using harness::patience;
using harness::Patience;

#define FW_TEXT_(x) #x
#define FW_TEXT(x) FW_TEXT_(x)

using harness::AvrBoard;
using harness::Cycle;
using harness::Direction;
using harness::Directions;
using harness::MoveLength;
using harness::num;
using harness::pulses_at;
using harness::Report;
using harness::text;

// The timings a firmware was built with.
struct Timing {
    std::uint64_t rate;     // top steps per second
    std::uint64_t pulse_us; // STEP high time
    std::uint64_t setup_us; // DIR setup time
};

class FirmwareEndToEnd : public harness::EmulatedChipTest {
  protected:
    void SetUp() override {
        EmulatedChipTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) {
            require(harness::Uno, false);
        }
        if (!IsSkipped() && !HasFatalFailure()) {
            require_file("variant elf", harness::Uno.part);
        }
    }

    // Starts the board with firmware, then the host in the test's directory,
    // and waits for the host's first menu.
    void start(const char* firmware, const std::vector<std::string>& options = {}) {
        ASSERT_TRUE(board.start(dir, firmware, options)) << board.log();
        harness::HostOptions options_host;
        options_host.dir = dir.path();
        ASSERT_TRUE(host.start(options_host));
        ASSERT_TRUE(host.wait_row(3, "current value = 1 step(s)"));
        Report r = board.report();
        EXPECT_EQ(text(r, "state"), "running");
        EXPECT_EQ(num(r, "ready"), 1u);
    }

    // Presses m and waits for the menu to show steps.
    void advance_to(std::uint64_t steps) {
        harness::advance_to(host, steps);
    }

    // Presses the direction's key and checks that the move of length gave
    // exactly its pulses at the direction's DIR level and one "r" per command.
    void move(const Direction& direction, const MoveLength& length, int clockwise_level) {
        ASSERT_NO_FATAL_FAILURE(
            harness::check_move(host, board, direction, length, clockwise_level));
        moved_ += length.steps;
        commands_ += length.commands;
    }

    // Leaves the host through Esc and y, stops the board and checks the
    // totals, the pulse timings against timing and that the moves took at
    // least their time at the step rate; returns the final report.
    Report finish(const Timing& timing) {
        EXPECT_TRUE(host.send(harness::keys::esc));
        EXPECT_TRUE(host.wait_text("Exit program (y/n)?"));
        EXPECT_TRUE(host.send("y"));
        auto status = host.wait_exit();
        EXPECT_TRUE(status && status->exited && status->code == 0);

        EXPECT_EQ(board.stop(), std::optional<int>(0));
        EXPECT_NE(board.log().find("pulses with DIR high"), std::string::npos) << board.log();
        Report r = board.report();
        EXPECT_EQ(text(r, "state"), "stopped");
        EXPECT_EQ(num(r, "ready"), 1u);
        EXPECT_EQ(num(r, "acks"), commands_);
        EXPECT_EQ(num(r, "bytes_in"), commands_);
        EXPECT_EQ(num(r, "other_out"), 0u);
        EXPECT_EQ(num(r, "pulses_dir_low") + num(r, "pulses_dir_high"), moved_);

        // One step period is exact to the timer; allow two cycles of
        // interrupt latency (125 ns at 16 MHz).
        std::uint64_t period_ns = 1000000000ull / timing.rate;
        EXPECT_GE(num(r, "min_high_ns"), timing.pulse_us * 1000);
        EXPECT_GE(num(r, "min_low_ns"), timing.pulse_us * 1000);
        EXPECT_GE(num(r, "min_interval_ns") + 125, period_ns);
        EXPECT_GE(num(r, "min_dir_setup_ns"), timing.setup_us * 1000);
        EXPECT_GE(num(r, "min_dir_hold_ns"), timing.pulse_us * 1000);
        EXPECT_GE(num(r, "emulated_us") * 1000, moved_ * period_ns - moved_ * 125);

        double emulated = static_cast<double>(num(r, "emulated_us")) / 1e6;
        double busy = static_cast<double>(num(r, "wall_us") - num(r, "idle_wall_us")) / 1e6;
        double ran = static_cast<double>(num(r, "cycles") - num(r, "sleep_cycles")) / 16e6;
        std::cout << "emulation: " << emulated << " s of board time in " << busy
                  << " s of wall time not idle (" << (busy > 0 ? emulated / busy : 0)
                  << " x real time); instructions: " << ran << " s of board time ("
                  << (busy > 0 ? ran / busy : 0) << " x a real chip)\n";
        RecordProperty("emulated_seconds", std::to_string(emulated));
        RecordProperty("busy_wall_seconds", std::to_string(busy));
        return r;
    }

  private:
    std::uint64_t moved_ = 0;
    std::uint64_t commands_ = 0;
};

// The firmware as shipped, through the host: every move length of the cycle,
// both directions, with the pulse timings that settings.h promises.
TEST_F(FirmwareEndToEnd, EveryMoveLengthInBothDirectionsGivesExactlyItsPulses) {
    ASSERT_NO_FATAL_FAILURE(start(harness::Uno.elf));
    bool first = true;
    for (const MoveLength& length : Cycle) {
        if (!first) {
            ASSERT_NO_FATAL_FAILURE(advance_to(length.steps));
        }
        first = false;
        for (const Direction& direction : Directions) {
            ASSERT_NO_FATAL_FAILURE(move(direction, length, DIR_CLOCKWISE_LEVEL));
        }
    }
    finish({MAX_RATE, STEP_PULSE_US, DIR_SETUP_US});
}

#ifdef VARIANT_MAX_RATE
// A build with other settings: STEP and DIR on other pins, the opposite DIR
// polarity, a faster rate and shorter pulses all take effect.
TEST_F(FirmwareEndToEnd, SettingsMovePinsPolarityAndTiming) {
    std::string step = FW_TEXT(VARIANT_STEP_PORT) + std::to_string(VARIANT_STEP_BIT);
    std::string dir_pin = FW_TEXT(VARIANT_DIR_PORT) + std::to_string(VARIANT_DIR_BIT);
    ASSERT_NO_FATAL_FAILURE(start(harness::built_file("variant elf", harness::Uno.part),
                                  {"--step", step, "--dir", dir_pin}));
    for (const Direction& direction : Directions) {
        ASSERT_NO_FATAL_FAILURE(move(direction, Cycle[0], VARIANT_DIR_CLOCKWISE_LEVEL));
    }
    for (std::uint64_t steps : {std::uint64_t{8}, std::uint64_t{16}, std::uint64_t{100}}) {
        ASSERT_NO_FATAL_FAILURE(advance_to(steps));
    }
    for (const Direction& direction : Directions) {
        ASSERT_NO_FATAL_FAILURE(move(direction, Cycle[3], VARIANT_DIR_CLOCKWISE_LEVEL));
    }
    Report r = finish({VARIANT_MAX_RATE, VARIANT_STEP_PULSE_US, VARIANT_DIR_SETUP_US});
    // Shorter than the defaults would allow: the settings, not the defaults,
    // made these pulses.
    EXPECT_LT(num(r, "min_interval_ns"), 1000000000ull / MAX_RATE);
    EXPECT_LT(num(r, "min_high_ns"), static_cast<std::uint64_t>(STEP_PULSE_US) * 1000);
}
#endif

// A plain client on the port, without the host: the board starts when the
// port is opened, sends one "X", answers each of the twelve step commands
// (the 10-step pair the host never sends included) with exactly one "r" after
// its pulses, drops every other byte without an answer, and sleeps when idle.
class FirmwareProtocol : public FirmwareEndToEnd {
  protected:
    void TearDown() override {
        if (port_ >= 0) {
            close(port_);
        }
        FirmwareEndToEnd::TearDown();
    }

    // Reads one byte from the port; nothing when none came in time.
    std::optional<unsigned char> read_byte(Patience p = patience) {
        return harness::read_byte(port_, Clock::now() + p);
    }

    // Writes bytes to the port in one write.
    bool write_bytes(const std::vector<unsigned char>& bytes) {
        ssize_t n;
        do {
            n = write(port_, bytes.data(), bytes.size());
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(bytes.size());
    }

    int port_ = -1;
};

TEST_F(FirmwareProtocol, AnswersEveryStepCommandOnceAndNothingElse) {
    ASSERT_TRUE(board.start(dir, harness::Uno.elf)) << board.log();
    Report waiting = board.report();
    EXPECT_EQ(text(waiting, "host"), "waiting");
    EXPECT_EQ(num(waiting, "cycles"), 0u) << "the chip ran before the port was opened";

    port_ = open(board.link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(port_, 0);
    EXPECT_EQ(read_byte(), std::optional<unsigned char>('X'));

    struct Command {
        unsigned char code;
        std::uint64_t steps;
        bool clockwise;
    };
    const Command table[] = {{13, 10, false},   {14, 10, true},    {15, 100, false},
                             {16, 100, true},   {17, 1000, false}, {18, 1000, true},
                             {19, 1200, false}, {20, 1200, true},  {21, 10000, false},
                             {22, 10000, true}, {23, 1, false},    {24, 1, true}};
    for (const Command& command : table) {
        SCOPED_TRACE("step command " + std::to_string(command.code));
        Report before = board.report();
        ASSERT_TRUE(write_bytes({command.code}));
        ASSERT_EQ(read_byte(), std::optional<unsigned char>('r'));
        Report after = board.report();
        int level = command.clockwise ? DIR_CLOCKWISE_LEVEL : 1 - DIR_CLOCKWISE_LEVEL;
        EXPECT_EQ(num(after, pulses_at(level)) - num(before, pulses_at(level)), command.steps);
        EXPECT_EQ(num(after, pulses_at(1 - level)), num(before, pulses_at(1 - level)));
        EXPECT_EQ(num(after, "acks"), num(before, "acks") + 1);
    }

    // Bytes outside the table, each side of it and the protocol's own bytes
    // among them, then one step command: its "r" is the only answer.
    Report before = board.report();
    ASSERT_TRUE(write_bytes({0, 12, 25, 'X', 'r', 255, 23}));
    ASSERT_EQ(read_byte(), std::optional<unsigned char>('r'));
    ASSERT_TRUE(board.wait_report(
        [&](const Report& r) { return num(r, "bytes_in") == num(before, "bytes_in") + 7; }));
    Report after = board.report();
    EXPECT_EQ(num(after, "acks"), num(before, "acks") + 1);
    EXPECT_EQ(num(after, "other_out"), 0u);
    EXPECT_EQ(num(after, pulses_at(1 - DIR_CLOCKWISE_LEVEL)),
              num(before, pulses_at(1 - DIR_CLOCKWISE_LEVEL)) + 1);
    unsigned char extra = 0;
    EXPECT_EQ(read(port_, &extra, 1), -1) << "a byte beyond the one answer: " << int(extra);
    EXPECT_EQ(num(after, "ready"), 1u);

    // A burst far beyond the USART's buffer reaches the firmware whole: the
    // command at its end is answered.
    before = after;
    std::vector<unsigned char> burst(300, 0);
    burst.push_back(24);
    ASSERT_TRUE(write_bytes(burst));
    ASSERT_EQ(read_byte(), std::optional<unsigned char>('r'));
    after = board.report();
    EXPECT_EQ(num(after, "bytes_in"), num(before, "bytes_in") + burst.size());
    EXPECT_EQ(num(after, pulses_at(DIR_CLOCKWISE_LEVEL)),
              num(before, pulses_at(DIR_CLOCKWISE_LEVEL)) + 1);

    // Idle, the board sleeps: over half a second it uses well under half a
    // second of CPU (a spinning emulation would use all of it).
    double cpu_before = board.cpu_seconds();
    auto begin = Clock::now();
    poll(nullptr, 0, 500);
    double window = std::chrono::duration<double>(Clock::now() - begin).count();
    EXPECT_LT(board.cpu_seconds() - cpu_before, window / 2);

    EXPECT_EQ(board.stop(), std::optional<int>(0));
    EXPECT_EQ(text(board.report(), "state"), "stopped");
}

} // namespace
