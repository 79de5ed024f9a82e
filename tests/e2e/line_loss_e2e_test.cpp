// The line as the kernel sees it, end to end: how many descriptors the real
// program holds on the board's line after each loss and replug (a dead one
// kept open makes a real board plugged back appear under the next name,
// ttyACM1), how soon a device that appears is opened, and how often the idle
// control loop passes.
#include "harness/expect.hpp"
#include "harness/harness.hpp"
#include "harness/peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using harness::PrintTo;
using namespace harness::prelude;
using harness::Host;
using harness::texts::move_line;
using harness::texts::waiting_message;

// The error rows; a failed write's as the stream holds it, the row's end
// behind.
const std::string lost_connection = harness::texts::error_line(texts::lost_connection);
const std::string write_failed = harness::texts::error_line(texts::write_failed) + "\r";

// Descriptors the program holds on `line`; waits (within the deadline) until
// they are no more than `most`, and gives what it saw last.
int descriptors_settle(Host& host, const std::string& line, int most) {
    int held = harness::descriptors_on(host.pid(), line);
    harness::eventually([&] {
        held = harness::descriptors_on(host.pid(), line);
        return held >= 0 && held <= most;
    });
    return held;
}

enum class Loss {
    BeforeTheReadyByte, // unplugged while the program waits for "X"
    DuringAMove,        // unplugged with a step command unanswered
    BetweenMoves,       // unplugged while the program sits at its menu
};

struct LossCase {
    const char* name;
    Loss loss;
};

class LineLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(LineLoss, TheProgramLetsGoOfTheDeadLineAndNeverHoldsTwoDescriptorsOnIt) {
    const LossCase& c = GetParam();
    boardsim::Options b;
    switch (c.loss) {
    case Loss::BeforeTheReadyByte:
        b.send_ready = false;
        break;
    case Loss::DuringAMove:
        b.vanish_after = 2; // gone on receiving the third command, unanswered
        b.vanish_mid_command = true;
        break;
    case Loss::BetweenMoves:
        b.vanish_after = 1; // gone once the program has read the first "r"
        break;
    }
    Rig rig(b);
    const std::string old_line = boardsim::slave_path(rig.board);
    if (c.loss == Loss::BeforeTheReadyByte) {
        ASSERT_TRUE(rig.host.wait_raw(texts::waiting_line + "\r\n"));
        ASSERT_TRUE(boardsim::wait_opened(rig.board, harness::patience));
        EXPECT_EQ(harness::descriptors_on(rig.host.pid(), old_line), 1);
        boardsim::unplug(rig.board);
        ASSERT_TRUE(boardsim::wait_vanished(rig.board, harness::patience));
    } else {
        ASSERT_TRUE(first_screen(rig.host));
        EXPECT_EQ(harness::descriptors_on(rig.host.pid(), old_line), 1);
        if (c.loss == Loss::DuringAMove) {
            ASSERT_TRUE(rig.host.send("m")); // 8 single steps
            ASSERT_TRUE(rig.host.wait_row(3, move_line(8)));
            std::size_t from = rig.host.raw_size();
            ASSERT_TRUE(rig.host.send(keys::right));
            ASSERT_TRUE(rig.host.wait_raw(lost_connection, from));
            // Let go before the message: nothing held on the dead line now.
            EXPECT_EQ(harness::descriptors_on(rig.host.pid(), old_line), 0);
        } else {
            std::size_t from = rig.host.raw_size();
            ASSERT_TRUE(rig.host.send(keys::right));
            ASSERT_TRUE(boardsim::wait_vanished(rig.board, harness::patience));
            // Sitting at the menu, with no key pressed, the program sees the
            // hang-up within a pass and lets go of the line.
            ASSERT_TRUE(rig.host.wait_raw(lost_connection, from));
            EXPECT_EQ(descriptors_settle(rig.host, old_line, 0), 0);
            from = rig.host.raw_size();
            ASSERT_TRUE(rig.host.send(keys::left));
            ASSERT_TRUE(rig.host.wait_raw(write_failed, from));
        }
        ASSERT_TRUE(idle_passes(rig.host, rig.host.raw_size()));
    }
    EXPECT_EQ(descriptors_settle(rig.host, old_line, 0), 0) << "the dead line is still held";

    // Plugged back (a new line at the same place).
    ASSERT_TRUE(rig.plug({}));
    const std::string new_line = boardsim::slave_path(rig.board);
    if (c.loss == Loss::BeforeTheReadyByte) {
        ASSERT_TRUE(first_screen(rig.host));
        EXPECT_EQ(harness::descriptors_on(rig.host.pid(), new_line), 1);
        EXPECT_EQ(harness::descriptors_on(rig.host.pid(), old_line), new_line == old_line ? 1 : 0);
        ASSERT_TRUE(rig.host.send(keys::right));
        ASSERT_TRUE(boardsim::wait_answered(rig.board, 1, harness::patience));
        EXPECT_TRUE(leave(rig.host));
        return;
    }
    // Once the menu is up a lost board is not looked for again: later moves
    // fail at once, Esc y ends the program, and a program started again
    // finds the board.
    std::size_t from = rig.host.raw_size();
    ASSERT_TRUE(rig.host.send(keys::right));
    ASSERT_TRUE(rig.host.wait_raw(write_failed, from));
    ASSERT_TRUE(idle_passes(rig.host, rig.host.raw_size()));
    EXPECT_EQ(harness::descriptors_on(rig.host.pid(), new_line), 0);
    EXPECT_EQ(boardsim::opens(rig.board), 0u);
    EXPECT_TRUE(leave(rig.host));

    Host again;
    HostOptions o;
    o.dir = rig.dir.path();
    ASSERT_TRUE(again.start(o));
    ASSERT_TRUE(first_screen(again));
    EXPECT_EQ(harness::descriptors_on(again.pid(), new_line), 1);
    ASSERT_TRUE(again.send(keys::right));
    ASSERT_TRUE(boardsim::wait_answered(rig.board, 1, harness::patience));
    EXPECT_EQ(boardsim::received(rig.board), std::vector<unsigned char>{24});
    EXPECT_TRUE(leave(again));
}

INSTANTIATE_TEST_SUITE_P(Losses, LineLoss,
                         ::testing::Values(LossCase{"BeforeTheReadyByte", Loss::BeforeTheReadyByte},
                                           LossCase{"DuringAMove", Loss::DuringAMove},
                                           LossCase{"BetweenMoves", Loss::BetweenMoves}),
                         case_name<LossCase>);

// The program looks for a missing device twice a second: one that appears
// is opened within about a second, at start-up and after each loss.
TEST(Replug, ADeviceThatAppearsIsOpenedWithinAboutASecond) {
    Rig rig;
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.host.wait_raw(texts::waiting_line + "\r\n"));
    boardsim::Options never_ready;
    never_ready.send_ready = false;
    std::vector<long long> found_ms;
    for (int plug = 0; plug < 3; ++plug) {
        auto plugged = Clock::now();
        ASSERT_TRUE(rig.plug(never_ready));
        ASSERT_TRUE(boardsim::wait_opened(rig.board, harness::patience)) << "plug " << plug;
        found_ms.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - plugged).count());
        EXPECT_LE(harness::descriptors_on(rig.host.pid(), boardsim::slave_path(rig.board)), 1);
        rig.unplug(); // gone before "X"
    }
    long long worst = *std::max_element(found_ms.begin(), found_ms.end());
    std::fprintf(stderr, "opened %lld, %lld, %lld ms after the device appeared\n", found_ms[0],
                 found_ms[1], found_ms[2]);
    RecordProperty("worst_open_ms", std::to_string(worst));
    EXPECT_LE(worst, 1500) << "a device that appears is opened within about a second";
    ASSERT_TRUE(rig.plug({}));
    ASSERT_TRUE(first_screen(rig.host));
    EXPECT_TRUE(leave(rig.host));
}

// Each idle pass of the control loop writes the waiting message once and
// waits 0.1 s for a key: about ten passes a second. Fewer than six means a
// longer key time-out, more than twelve a shorter one (or a spin).
TEST(IdleLoop, MakesBetweenSixAndTwelvePassesASecond) {
    Rig rig(boardsim::Options{});
    ASSERT_TRUE(first_screen(rig.host));
    std::size_t at = 0;
    ASSERT_TRUE(rig.host.wait_raw(waiting_message, rig.host.raw_size(), harness::patience, &at));
    auto start = Clock::now();
    constexpr int passes = 20;
    for (int i = 0; i < passes; ++i) {
        ASSERT_TRUE(rig.host.wait_raw(waiting_message, at + 1, harness::patience, &at));
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double rate = passes / seconds;
    std::fprintf(stderr, "%d idle passes in %.3f s: %.2f a second\n", passes, seconds, rate);
    RecordProperty("idle_passes_per_second", std::to_string(rate));
    EXPECT_GE(rate, 6.0);
    EXPECT_LE(rate, 12.0);
    EXPECT_TRUE(leave(rig.host));
}

} // namespace
