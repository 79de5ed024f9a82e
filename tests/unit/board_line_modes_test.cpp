// The simulated board's line starts as a freshly plugged serial device does:
// cooked, echo on, 9600 baud. Only a host that makes it raw itself sees the
// ready byte as a byte of its own; the board sends it once the host has set
// the line, or, if the host never does, after a real board's boot time.
#include "harness/expect.hpp"
#include "harness/peers.hpp"
#include "harness/read_byte.hpp"
#include "sim/line.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using harness::PrintTo;
using namespace harness::prelude;
using harness::patience;

// How the host end sets the line after its open.
enum class Setting { Raw, SpeedOnly, Never };

struct Case {
    std::string name;
    Setting setting;
    bool x_readable;       // the ready byte can be read as one byte, without a newline
    bool x_echoed;         // the line echoed the ready byte back to the board
    bool raw_line = false; // the board's old start: its line raw from the outset
};

// The first byte readable on `fd` within `p`, or -1 if none.
int first_byte(int fd, std::chrono::milliseconds p) {
    std::optional<unsigned char> byte = harness::read_byte(fd, Clock::now() + p);
    return byte ? *byte : -1;
}

class LineModes : public ::testing::TestWithParam<Case> {};

TEST_P(LineModes, OnlyAHostThatMakesTheLineRawReadsTheReadyByte) {
    const Case& c = GetParam();
    harness::TempDir dir;
    boardsim::Options options;
    options.link = dir.file("ttyACM0");
    options.raw_line = c.raw_line;
    boardsim::Board* board = boardsim::start(options);
    ASSERT_NE(board, nullptr);

    int fd = open(options.link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios found{};
    ASSERT_EQ(tcgetattr(fd, &found), 0);
    if (c.raw_line) {
        EXPECT_EQ(found.c_lflag & (ICANON | ECHO | EXTPROC), 0u);
        EXPECT_EQ(cfgetispeed(&found), static_cast<speed_t>(B115200));
    } else {
        // While the board waits for the host to set the line it watches the
        // settings (EXTPROC); every other mode is a fresh device's.
        found.c_lflag &= ~static_cast<tcflag_t>(EXTPROC);
        EXPECT_TRUE(same_modes(boardsim::fresh_line_modes(), found));
        EXPECT_EQ(cfgetispeed(&found), static_cast<speed_t>(B9600));
        EXPECT_NE(found.c_lflag & ICANON, 0u);
        EXPECT_NE(found.c_lflag & ECHO, 0u);
        EXPECT_NE(found.c_iflag & ICRNL, 0u);
        EXPECT_NE(found.c_iflag & IXON, 0u);
        EXPECT_NE(found.c_oflag & OPOST, 0u);
    }

    auto opened = Clock::now();
    termios modes = found;
    if (c.setting == Setting::Raw) {
        cfmakeraw(&modes);
    }
    cfsetispeed(&modes, B115200);
    cfsetospeed(&modes, B115200);
    if (c.setting != Setting::Never) {
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &modes), 0);
    }
    ASSERT_TRUE(boardsim::wait_for(
        board, [](const boardsim::Status& s) { return s.readies == 1 && !s.sent.empty(); },
        patience));
    double waited = std::chrono::duration<double>(Clock::now() - opened).count();
    if (c.setting == Setting::Never && !c.raw_line) {
        EXPECT_GE(waited, 1.4) << "the board did not wait a real board's boot time";
    } else {
        EXPECT_LT(waited, 1.0) << "the board did not see the host set the line";
    }
    // The ready byte is in the host's queue now; cooked, it waits there for
    // a newline that never comes.
    int byte = first_byte(fd, c.x_readable ? patience : 300ms);
    if (c.x_readable) {
        EXPECT_EQ(byte, 'X');
    } else {
        EXPECT_EQ(byte, -1) << "read byte " << byte << " from a line left in canonical mode";
    }
    if (c.x_echoed) {
        EXPECT_TRUE(boardsim::wait_received(board, 1, patience));
    }
    boardsim::Status s = boardsim::status(board);
    EXPECT_EQ(s.received,
              c.x_echoed ? std::vector<unsigned char>{'X'} : std::vector<unsigned char>{})
        << visible(s.received);
    termios now{};
    ASSERT_EQ(tcgetattr(fd, &now), 0);
    EXPECT_EQ(now.c_lflag & EXTPROC, 0u) << "the board left its watch on the settings";
    close(fd);
    if (::testing::Test::HasFailure()) {
        std::cerr << boardsim::log_text(board);
    }
    boardsim::stop(board);
}

INSTANTIATE_TEST_SUITE_P(Hosts, LineModes,
                         ::testing::Values(Case{"Raw", Setting::Raw, true, false},
                                           Case{"SpeedOnly", Setting::SpeedOnly, false, true},
                                           Case{"NeverSet", Setting::Never, false, true},
                                           // The old start needs no setting at all.
                                           Case{"RawLineNeverSet", Setting::Never, true, false,
                                                true}),
                         case_name<Case>);

// A board whose line a virtual machine holds open for good: each burst of
// line settings counts as an open, the ready byte following the burst's last
// setting after the quiet time; the open itself starts nothing.
TEST(LineModesResetOnSettings, EachBurstOfSettingsIsAnOpenAndTheReadyByteFollowsIt) {
    harness::TempDir dir;
    boardsim::Options options;
    options.link = dir.file("ttyACM0");
    options.reset_on_settings = true;
    options.settings_quiet_ms = 200;
    boardsim::Board* board = boardsim::start(options);
    ASSERT_NE(board, nullptr);
    int fd = open(options.link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(
        boardsim::wait_for(board, [](const boardsim::Status& s) { return s.host_open; }, patience));
    EXPECT_FALSE(boardsim::wait_for(
        board, [](const boardsim::Status& s) { return s.opens > 0; }, 300ms))
        << "the open itself reset the board";

    termios modes{};
    ASSERT_EQ(tcgetattr(fd, &modes), 0);
    cfmakeraw(&modes);
    for (unsigned burst = 1; burst <= 2; ++burst) {
        auto set_at = Clock::now();
        for (speed_t speed : {B57600, B115200}) {
            cfsetispeed(&modes, speed);
            cfsetospeed(&modes, speed);
            ASSERT_EQ(tcsetattr(fd, TCSANOW, &modes), 0);
        }
        EXPECT_EQ(first_byte(fd, patience), 'X') << "burst " << burst;
        double waited = std::chrono::duration<double>(Clock::now() - set_at).count();
        EXPECT_GE(waited, 0.19) << "burst " << burst;
        boardsim::Status s = boardsim::status(board);
        EXPECT_EQ(s.opens, burst);
        EXPECT_EQ(s.readies, burst);
    }
    close(fd);
    if (::testing::Test::HasFailure()) {
        std::cerr << boardsim::log_text(board);
    }
    boardsim::stop(board);
}

// The program itself on the cooked line: it makes the line raw, sees the
// ready byte and moves the motor; the line is left as it set it.
TEST(LineModesProgram, MakesTheCookedLineRawAndMoves) {
    Rig rig(boardsim::Options{});
    ASSERT_TRUE(rig.host.wait_text(texts::title));
    ASSERT_TRUE(rig.host.send(keys::right));
    ASSERT_TRUE(boardsim::wait_answered(rig.board, 1, harness::patience));
    // The program's own descriptor: a new open would meet its TIOCEXCL.
    int fd = harness::copy_descriptor(rig.host.pid(), boardsim::slave_path(rig.board));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    termios line{};
    ASSERT_EQ(tcgetattr(fd, &line), 0);
    close(fd);
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | EXTPROC), 0u);
    EXPECT_EQ(line.c_iflag & IXON, 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
    EXPECT_EQ(cfgetispeed(&line), static_cast<speed_t>(B115200));
    EXPECT_TRUE(boardsim::status(rig.board).received.size() == 1u)
        << "the board got more than the one step command: "
        << visible(boardsim::status(rig.board).received);
    EXPECT_TRUE(leave(rig.host));
}

} // namespace
