// The controller link in-process, against the simulated board: set-up and its
// failures, the wait for the ready byte, and step commands with their
// acknowledge bytes, stray bytes and a board that goes away.
#include "console/screen.hpp"
#include "harness/syscalls.hpp"
#include "link/port.hpp"
#include "sim/board.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr auto Deadline = 20s;

// A test of its own directory, where the host's port ./ttyACM0 lives, with
// stdout taken into a file so that the error row's texts can be read back.
class Link : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/link-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        console::MessageY = 24;
        console::MaxCols = 80;
        std::fflush(stdout);
        saved_stdout_ = dup(1);
        sink_ = std::tmpfile();
        dup2(fileno(sink_), 1);
    }
    void TearDown() override {
        if (board_ != nullptr) {
            boardsim::stop(board_);
        }
        if (serial::fd >= 0) {
            close(serial::fd);
            serial::fd = -1;
        }
        std::fflush(stdout);
        dup2(saved_stdout_, 1);
        close(saved_stdout_);
        std::fclose(sink_);
        if (chdir("/") != 0) {
            ADD_FAILURE() << "chdir";
        }
        std::string rm = "rm -rf '" + dir_ + "'";
        if (std::system(rm.c_str()) != 0) {
            ADD_FAILURE() << rm;
        }
    }
    // Everything written to stdout so far.
    std::string output() {
        std::fflush(stdout);
        std::string out;
        std::rewind(sink_);
        for (int c; (c = std::fgetc(sink_)) != EOF;) {
            out.push_back(static_cast<char>(c));
        }
        std::fseek(sink_, 0, SEEK_END);
        return out;
    }
    void start_board(boardsim::Options options) {
        options.link = dir_ + "/ttyACM0";
        board_ = boardsim::start(options);
        ASSERT_NE(board_, nullptr);
    }
    // A board that never sends its ready byte.
    void start_silent_board() {
        boardsim::Options silent;
        silent.send_ready = false;
        start_board(silent);
    }
    // openport and waitport on a thread, which must finish within the deadline.
    void connect() {
        serial::openport();
        bool done = false;
        ASSERT_NO_FATAL_FAILURE(wait_ready(done));
        ASSERT_TRUE(done);
    }
    // waitport on a thread, which must finish once the board has sent its
    // ready byte, within the deadline; `done` is set when waitport returns.
    void wait_ready(bool& done) {
        std::thread waiter([&] {
            serial::waitport();
            done = true;
        });
        ASSERT_TRUE(boardsim::wait_for(
            board_, [](const boardsim::Status& s) { return s.readies >= 1; }, Deadline));
        waiter.join();
    }

    std::string dir_;
    int saved_stdout_ = -1;
    FILE* sink_ = nullptr;
    boardsim::Board* board_ = nullptr;
};

std::string error_row(const std::string& message) {
    return "\x1b[26d\x1b[1G" + std::string(80, ' ') + "\n\x1b[26d\x1b[1GLast error: " + message;
}

TEST_F(Link, MissingDeviceReportsAllThreeSetUpFailuresInOrder) {
    serial::openport();
    EXPECT_EQ(serial::fd, -1);
    EXPECT_EQ(output(), error_row("init_serialport: Unable to open port ") +
                            error_row("init_serialport: Couldn't get term attributes") +
                            error_row("init_serialport: Couldn't set term attributes"));
}

TEST_F(Link, ConfiguresTheLineRawAt115200AndNoReadWaits) {
    start_silent_board();
    serial::openport();
    ASSERT_GE(serial::fd, 0);
    EXPECT_EQ(output(), "");
    termios t{};
    ASSERT_EQ(tcgetattr(serial::fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B115200);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 20);
    EXPECT_NE(fcntl(serial::fd, F_GETFL) & O_NONBLOCK, 0) << "the port stays non-blocking";

    // So VMIN 0 and VTIME 20 make no read wait: with nothing there a read
    // fails at once, not after 2 s.
    auto before = std::chrono::steady_clock::now();
    unsigned char byte = 0;
    EXPECT_EQ(read(serial::fd, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(serial::readport(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST_F(Link, NoiseBeforeTheReadyByteIsDropped) {
    boardsim::Options o;
    o.noise = {0, 'r', 13, 0xff, 'x'};
    o.noise_random = 200;
    start_board(o);
    connect();
    EXPECT_TRUE(boardsim::received(board_).empty()) << "nothing is written before the ready byte";

    // One step command: the acknowledge wait ends at the first 'r'.
    serial::sendport(24);
    EXPECT_EQ(boardsim::received(board_), std::vector<unsigned char>{24});
    EXPECT_EQ(boardsim::position(board_), 1);
    EXPECT_EQ(output(), "");
}

TEST_F(Link, StrayBytesDuringAnAcknowledgeWaitAreDropped) {
    boardsim::Options o;
    o.spurious_x_on = 2;
    o.spurious_noise = 20;
    start_board(o);
    connect();
    for (int i = 0; i < 3; ++i) {
        serial::sendport(23);
    }
    boardsim::Status s = boardsim::status(board_);
    EXPECT_EQ(s.received, (std::vector<unsigned char>{23, 23, 23}));
    EXPECT_EQ(s.answered, 3);
    EXPECT_EQ(s.max_outstanding, 1);
    EXPECT_EQ(s.position, -3);
}

TEST_F(Link, BoardLostDuringACommandEndsTheWaitWithAMessage) {
    boardsim::Options o;
    o.vanish_after = 1;
    o.vanish_mid_command = true;
    start_board(o);
    connect();
    serial::sendport(24);
    serial::sendport(24); // the board vanishes on this one
    EXPECT_NE(output().find("Last error: Lost connection to the controller board"),
              std::string::npos);
    // Later commands fail at once; none waits.
    serial::sendport(24);
    EXPECT_NE(output().find("Last error: write() of value failed!\r"), std::string::npos);
}

TEST_F(Link, WaitForReadyLooksForADeviceThatAppearsLater) {
    serial::openport(); // nothing there yet
    ASSERT_EQ(serial::fd, -1);
    std::string reported = output();
    start_board({});
    bool done = false;
    ASSERT_NO_FATAL_FAILURE(wait_ready(done));
    EXPECT_TRUE(done);
    EXPECT_GE(serial::fd, 0);
    EXPECT_EQ(output(), reported) << "a later try to open is silent";
}

TEST_F(Link, BoardLostBeforeReadyIsLookedForAgain) {
    start_silent_board();
    serial::openport();
    ASSERT_GE(serial::fd, 0);
    bool done = false;
    std::thread waiter([&] {
        serial::waitport();
        done = true;
    });
    ASSERT_TRUE(boardsim::wait_opened(board_, Deadline));
    boardsim::stop(board_); // unplugged before it was ready
    board_ = nullptr;
    start_board({}); // and plugged in again
    ASSERT_TRUE(boardsim::wait_for(
        board_, [](const boardsim::Status& s) { return s.readies >= 1; }, Deadline));
    waiter.join();
    EXPECT_TRUE(done);
    serial::sendport(22);
    EXPECT_EQ(boardsim::position(board_), 10000);
}

TEST_F(Link, APortThatAnotherHoldsIsLeftAloneReportedOnceAndTakenWhenFreed) {
    // The line starts raw: the holder below reads the ready byte without
    // setting the line up.
    boardsim::Options raw;
    raw.raw_line = true;
    start_board(raw);
    // Another open of the line with its flock: another program, as far as
    // the lock goes.
    int holder = open((dir_ + "/ttyACM0").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    serial::openport();
    EXPECT_EQ(serial::fd, -1) << "a held port is closed again";
    EXPECT_EQ(output(), error_row("init_serialport: Port is in use by another program"))
        << "the in-use message instead of the three set-up messages";

    bool done = false;
    std::thread waiter([&] {
        serial::waitport();
        done = true;
    });
    // The holder reads the ready byte the board sent it, and lets go.
    ASSERT_TRUE(boardsim::wait_for(
        board_, [](const boardsim::Status& s) { return s.readies >= 1; }, Deadline));
    pollfd in{holder, POLLIN, 0};
    ASSERT_EQ(poll(&in, 1, 20000), 1);
    char ready = 0;
    ASSERT_EQ(read(holder, &ready, 1), 1);
    EXPECT_EQ(ready, 'X');
    close(holder);
    // The board boots again for the program.
    EXPECT_TRUE(boardsim::wait_for(
        board_, [](const boardsim::Status& s) { return s.readies >= 2; }, Deadline));
    waiter.join();
    EXPECT_TRUE(done);
    ASSERT_GE(serial::fd, 0);
    EXPECT_EQ(output(), error_row("init_serialport: Port is in use by another program"))
        << "the tries while it was held are silent";
    if (!harness::proc_shows_program()) {
        std::fflush(stdout);
        dup2(saved_stdout_, 1); // the reason to the test's own output, not to the capture
        GTEST_SKIP() << "qemu-user knows no TIOCGEXCL (\"Unsupported ioctl: cmd=0x80045440\"): "
                        "the line's exclusive mode cannot be read";
    }
    int exclusive = 0;
    ASSERT_EQ(ioctl(serial::fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1) << "the program makes the line exclusive";
    EXPECT_TRUE(boardsim::received(board_).empty());
}

TEST_F(Link, ALockFileThatNamesThisProcessIsItsOwnAndDoesNotBlock) {
    FILE* lock = std::fopen((dir_ + "/LCK..ttyACM0").c_str(), "w");
    ASSERT_NE(lock, nullptr);
    std::fprintf(lock, "%10d\n", static_cast<int>(getpid()));
    std::fclose(lock);
    start_board({});
    serial::openport();
    EXPECT_GE(serial::fd, 0);
    EXPECT_EQ(output(), "");
}

} // namespace
