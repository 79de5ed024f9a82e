// The reset pulse on DTR and RTS, end to end: the program on its terminal
// against a board on a pseudo-terminal that this test plays itself, a board
// that did not reset when its port was opened and so stays silent until a
// pulse resets it.
//
// A pseudo-terminal has no modem lines and refuses the pulse; the program runs
// with a stand-in for ioctl() (reset_pulse_ioctl.c, LD_PRELOAD) that takes
// the pulse's TIOCMBIC and TIOCMBIS on the pseudo-terminal and reports each of
// them, and each taking of the port (its TIOCEXCL), with the time, through a
// named pipe. The board here answers a pulse with its ready byte exactly when
// the test says so.
//
// What must hold: the first pulse comes no sooner than 2.5 s after the port
// was taken, also for a board plugged in late or plugged back before its
// ready byte; a board that missed a pulse gets another, twice as long after
// it; the ready byte after a pulse brings the menu, and step commands follow.
#include "harness/expect.hpp"
#include "harness/harness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#ifndef RESET_PULSE_IOCTL
#define RESET_PULSE_IOCTL ""
#endif

namespace {

using harness::PrintTo;
using namespace harness::prelude;
using harness::Patience;

// The least time from the taking of a port to the first pulse, and from one
// pulse to the next while the board stays silent; a little below 2.5 s and
// 5 s for the milliseconds of the two clock readings.
constexpr std::int64_t FirstPulseAfterMs = 2450;
constexpr std::int64_t SecondPulseAfterMs = 4900;

// The lines of the pulse: DTR and RTS.
constexpr int PulseLines = TIOCM_DTR | TIOCM_RTS;

// One call that the stand-in reported: "clear", "set" or "exclusive", the
// modem-line bits it named and when it came (monotonic milliseconds).
struct Call {
    std::string what;
    int lines = 0;
    std::int64_t ms = 0;
};

std::string describe(const std::optional<Call>& call) {
    if (!call) {
        return "nothing";
    }
    return call->what + " " + std::to_string(call->lines) + " at " + std::to_string(call->ms);
}

// Monotonic milliseconds, the stand-in's clock.
std::int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The named pipe the stand-in writes to, read here line by line. A write end
// is held as well, so that the pipe does not end between two calls.
class ModemLog {
  public:
    explicit ModemLog(std::string path) : path_(std::move(path)) {
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0) << path_;
        read_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        write_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(read_, 0);
        EXPECT_GE(write_, 0);
    }
    ~ModemLog() {
        close(read_);
        close(write_);
    }
    ModemLog(const ModemLog&) = delete;
    ModemLog& operator=(const ModemLog&) = delete;

    const std::string& path() const {
        return path_;
    }

    // The next call reported, waiting for it at most `p`.
    std::optional<Call> next(Patience p = harness::patience) {
        auto until = Clock::now() + p;
        for (;;) {
            std::size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::istringstream line(pending_.substr(0, end));
                pending_.erase(0, end + 1);
                Call call;
                line >> call.what >> call.lines >> call.ms;
                return call;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd in{read_, POLLIN, 0};
            if (poll(&in, 1, static_cast<int>(left.count())) > 0) {
                char buffer[256];
                ssize_t n = read(read_, buffer, sizeof buffer);
                if (n > 0) {
                    pending_.append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
    }

    // The next call, which must be `what` on the pulse's lines (any lines for
    // "exclusive").
    std::optional<Call> expect(const std::string& what, Patience p = harness::patience) {
        std::optional<Call> call = next(p);
        EXPECT_TRUE(call && call->what == what &&
                    (what == "exclusive" || call->lines == PulseLines))
            << "wanted " << what << ", got " << describe(call);
        if (!call || call->what != what) {
            return std::nullopt;
        }
        return call;
    }

  private:
    std::string path_;
    int read_ = -1;
    int write_ = -1;
    std::string pending_;
};

// The board's end of a pseudo-terminal, linked at the program's port: it says
// nothing until told to, and answers step commands when asked.
class PtyBoard {
  public:
    explicit PtyBoard(std::string link) : link_(std::move(link)) {}
    ~PtyBoard() {
        unplug();
    }
    PtyBoard(const PtyBoard&) = delete;
    PtyBoard& operator=(const PtyBoard&) = delete;

    // A fresh line at the link, as a board plugged in.
    bool plug() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            return false;
        }
        const char* slave = ptsname(master_);
        return slave != nullptr && symlink(slave, link_.c_str()) == 0;
    }
    // The line gone and its link with it, as a board unplugged.
    void unplug() {
        if (master_ >= 0) {
            close(master_);
            master_ = -1;
            unlink(link_.c_str());
        }
    }
    bool send(char byte) {
        return write(master_, &byte, 1) == 1;
    }
    // The next byte from the program, waiting for it at most `p`.
    std::optional<unsigned char> receive(Patience p = harness::patience) {
        pollfd in{master_, POLLIN, 0};
        unsigned char byte = 0;
        if (poll(&in, 1, static_cast<int>(p.count())) > 0 && read(master_, &byte, 1) == 1) {
            return byte;
        }
        return std::nullopt;
    }

  private:
    std::string link_;
    int master_ = -1;
};

// The program in `dir` with the stand-in, reporting to `log`.
bool start_host(harness::Host& host, const harness::TempDir& dir, const ModemLog& log) {
    HostOptions o;
    o.dir = dir.path();
    // A program built with the address sanitizer wants its runtime first of
    // all libraries; the stand-in comes before it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = asan == nullptr ? "" : std::string(asan) + ":";
    o.env = {std::string("LD_PRELOAD=") + RESET_PULSE_IOCTL, "MODEM_LINES_FIFO=" + log.path(),
             "ASAN_OPTIONS=" + asan_options + "verify_asan_link_order=0"};
    return host.start(o);
}

// After the board's ready byte: the menu, and one step command answered.
void expect_menu_and_a_move(harness::Host& host, PtyBoard& board) {
    ASSERT_TRUE(host.wait_text(texts::title)) << host.dump();
    ASSERT_TRUE(host.wait_text(texts::waiting_message)) << host.dump();
    ASSERT_TRUE(press(host, keys::right));
    EXPECT_EQ(board.receive(), std::optional<unsigned char>(24)) << "one clockwise step";
    ASSERT_TRUE(board.send('r'));
    EXPECT_TRUE(leave(host));
}

class ResetPulse : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string(RESET_PULSE_IOCTL).empty()) {
            GTEST_SKIP() << "built without the ioctl stand-in";
        }
    }
    harness::TempDir dir;
    ModemLog log{dir.file("modem-lines")};
    PtyBoard board{dir.file("ttyACM0")};
    harness::Host host;
};

// The board misses the first pulse (its reset cut for that edge); the second
// comes twice the first wait later, and the ready byte after it brings the menu.
TEST_F(ResetPulse, ABoardThatMissesTheFirstPulseIsResetAgainFiveSecondsLater) {
    ASSERT_TRUE(board.plug());
    ASSERT_TRUE(start_host(host, dir, log));
    std::optional<Call> taken = log.expect("exclusive");
    ASSERT_TRUE(taken);

    std::optional<Call> off = log.expect("clear");
    ASSERT_TRUE(off);
    EXPECT_GE(off->ms - taken->ms, FirstPulseAfterMs) << "the first pulse came too soon";
    std::optional<Call> on = log.expect("set");
    ASSERT_TRUE(on);
    EXPECT_GT(on->ms, off->ms) << "DTR stays off for a while";

    // Missed: the board stays silent, and the program must pulse again.
    std::optional<Call> again = log.expect("clear");
    ASSERT_TRUE(again) << "no second pulse for a board that stayed silent";
    EXPECT_GE(again->ms - on->ms, SecondPulseAfterMs) << "the second pulse came too soon";
    ASSERT_TRUE(log.expect("set"));
    EXPECT_TRUE(host.running());
    EXPECT_NE(host.raw().find(texts::waiting_line), std::string::npos);
    EXPECT_EQ(host.raw().find(texts::title), std::string::npos) << "no menu before the ready byte";

    ASSERT_TRUE(board.send('X'));
    ASSERT_NO_FATAL_FAILURE(expect_menu_and_a_move(host, board));
    EXPECT_EQ(describe(log.next(0ms)), "nothing") << "no pulse once the board is ready";
}

// A board that comes after the program has started, or comes back before its
// ready byte, is given its own 2.5 s from the taking of its port before the
// first pulse, whatever the count of the port before it had reached.
struct Arrival {
    const char* name;
    bool there_at_start; // false: plugged in 3 s after the program started
};

class ResetPulseArrival : public ResetPulse, public ::testing::WithParamInterface<Arrival> {};

TEST_P(ResetPulseArrival, TheFirstPulseComesNoSoonerThanTheBoardsOwnWait) {
    const Arrival& a = GetParam();
    if (a.there_at_start) {
        ASSERT_TRUE(board.plug());
        ASSERT_TRUE(start_host(host, dir, log));
        ASSERT_TRUE(log.expect("exclusive"));
        // Unplugged before its ready byte, and plugged back at once.
        board.unplug();
        ASSERT_TRUE(board.plug());
    } else {
        ASSERT_TRUE(start_host(host, dir, log));
        ASSERT_TRUE(host.wait_text(texts::waiting_line));
        // The board comes late on purpose: after the time at which a board
        // that had been there from the start would have had its first pulse.
        std::this_thread::sleep_for(3s);
        ASSERT_TRUE(board.plug());
    }
    std::int64_t plugged = now_ms();
    std::optional<Call> taken = log.expect("exclusive");
    ASSERT_TRUE(taken) << "the port of the board that came is taken";
    EXPECT_GE(taken->ms, plugged);
    std::optional<Call> off = log.expect("clear");
    ASSERT_TRUE(off);
    EXPECT_GE(off->ms - taken->ms, FirstPulseAfterMs)
        << "the first pulse came " << off->ms - taken->ms << " ms after the port was taken";
    ASSERT_TRUE(log.expect("set"));

    ASSERT_TRUE(board.send('X'));
    ASSERT_NO_FATAL_FAILURE(expect_menu_and_a_move(host, board));
}

const Arrival Arrivals[] = {
    {"PluggedInLate", false},
    {"PluggedBackBeforeItsReadyByte", true},
};

INSTANTIATE_TEST_SUITE_P(Boards, ResetPulseArrival, ::testing::ValuesIn(Arrivals),
                         harness::case_name<Arrival>);

} // namespace
