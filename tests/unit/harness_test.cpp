// The harness itself: programs on a pseudo-terminal, their screen and output
// read back, their ends, a shell standing in for the host against a
// simulated board, and the rule that gives a test that needs root its label.
#include "harness/expect.hpp"
#include "harness/harness.hpp"
#include "harness/peers.hpp"
#include "harness/real_parts.hpp"
#include "harness/syscalls.hpp"
#include "sim/proc_descriptors.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using harness::PrintTo;
using namespace std::chrono_literals;
using harness::HostOptions;
using harness::visible;

HostOptions program(const std::string& exe, std::vector<std::string> args = {}) {
    HostOptions o;
    o.exe = exe;
    o.args = std::move(args);
    return o;
}

HostOptions shell(const std::string& script) {
    return program("/bin/sh", {"-c", script});
}

TEST(Host, ReadsBackTheScreenAndTheRawStreamOfAProgram) {
    harness::Host h;
    ASSERT_TRUE(h.start(shell("printf 'one\\n\\033[3d\\033[10Gtwo\\n'; exit 3")));
    auto ended = h.wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->code, 3);
    // The terminal's output processing turns each line feed into CR LF.
    EXPECT_EQ(h.raw(), "one\r\n" + harness::goto_xy(10, 3) + "two\r\n") << visible(h.raw());
    EXPECT_EQ(h.row(1), "one");
    EXPECT_EQ(h.row(2), "");
    EXPECT_EQ(h.row(3), "         two");
    EXPECT_EQ(h.cell(10, 3), "t");
    EXPECT_EQ(h.cell(9, 3), "");
    EXPECT_EQ(h.cursor(), (harness::Cursor{1, 4}));
    std::size_t at = 0;
    EXPECT_TRUE(h.wait_raw("two", 2, 1s, &at));
    EXPECT_EQ(at, 14u);
    EXPECT_FALSE(h.wait_raw("one", 1, 1s)) << "found before the offset";
}

TEST(Host, GivesTheProgramTheWindowSizeAsked) {
    struct Case {
        unsigned short rows, cols;
        const char* reported;
        int screen_cols;
    };
    for (Case c : {Case{24, 80, "24 80", 80}, Case{40, 100, "40 100", 100}, Case{0, 0, "0 0", 80},
                   Case{24, 65535, "24 65535", 65535}}) {
        SCOPED_TRACE(c.reported);
        harness::Host h;
        HostOptions o = shell("stty size");
        o.rows = c.rows;
        o.cols = c.cols;
        ASSERT_TRUE(h.start(o));
        ASSERT_TRUE(h.wait_exit());
        EXPECT_EQ(h.raw(), std::string(c.reported) + "\r\n");
        EXPECT_EQ(h.row(1), c.reported);
        EXPECT_TRUE(h.wait_screen([&](const harness::Screen& s) {
            return s.cols() == c.screen_cols && s.rows() == (c.rows != 0 ? c.rows : 24);
        }));
    }
}

TEST(Host, StdoutCanBeAPipeAndStdinCanEnd) {
    harness::Host piped;
    HostOptions o = shell("if [ -t 1 ]; then echo tty; else echo pipe; fi; stty size >&2");
    o.stdout_tty = false;
    ASSERT_TRUE(piped.start(o));
    ASSERT_TRUE(piped.wait_exit());
    EXPECT_EQ(piped.raw(), "pipe\n") << "no CR: the pipe has no output processing";
    EXPECT_EQ(piped.row(1), "pipe");
    EXPECT_EQ(piped.terminal_bytes(), "24 80\r\n");

    harness::Host fed;
    HostOptions in = program("/bin/cat");
    in.stdin_tty = false;
    ASSERT_TRUE(fed.start(in));
    ASSERT_TRUE(fed.send("abc\n"));
    ASSERT_TRUE(fed.wait_text("abc"));
    fed.close_stdin();
    auto ended = fed.wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
    EXPECT_EQ(fed.raw(), "abc\r\n");
}

TEST(Host, TypesKeysReadsTheModesBackAndSignals) {
    harness::Host h;
    ASSERT_TRUE(h.start(shell("stty -echo -icanon; echo ready; read line; echo \"got $line\"; "
                              "exec sleep 100")));
    ASSERT_TRUE(h.wait_text("ready"));
    auto modes = h.modes();
    ASSERT_TRUE(modes);
    EXPECT_EQ(modes->c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(modes->c_oflag & OPOST, 0u);
    ASSERT_TRUE(h.send("hi\n"));
    ASSERT_TRUE(h.wait_row(2, "got hi")) << h.dump();
    EXPECT_TRUE(h.running());
    ASSERT_TRUE(h.signal(SIGTERM));
    auto ended = h.wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->exited);
    EXPECT_EQ(ended->signal, SIGTERM);
    EXPECT_FALSE(h.running());
}

TEST(Host, MeasuresTheCpuTimeOfTheProgram) {
    harness::Host h;
    ASSERT_TRUE(h.start(shell("i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done; echo busy; "
                              "read x")));
    // The loop is the work measured: on a slow emulated machine it takes
    // over 20 s, so it gets a patience of its own.
    ASSERT_TRUE(h.wait_text("busy", std::chrono::seconds(120)));
    double busy = h.cpu_seconds();
    EXPECT_GT(busy, 0.05);
    EXPECT_LT(busy, 100.0);
    ASSERT_TRUE(h.send("\n"));
    ASSERT_TRUE(h.wait_exit());
    EXPECT_GE(h.cpu_seconds(), busy);
}

TEST(Host, ReportsAProgramThatCannotRunAndStopsWaitingWhenTheOutputEnds) {
    harness::Host missing;
    EXPECT_FALSE(missing.start(program("/no/such/program")));
    EXPECT_FALSE(missing.started());

    harness::Host quick;
    ASSERT_TRUE(quick.start(program("/bin/true")));
    auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(quick.wait_text("never shown", 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}

// A test that needs root but whose name does not say so (it would miss the
// label root, and so the run as root) fails, as root or not.
void needs_root() {
    SKIP_UNLESS_ROOT("to show the rule");
}

TEST(Descriptors, OfAProcessThatCannotBeReadAreUnknownNotNone) {
    // The descriptors this process holds on a file of its own are counted.
    harness::TempDir dir;
    const std::string path = dir.file("held");
    int held = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    EXPECT_EQ(harness::descriptors_on(getpid(), path), 1);
    // A process that has ended and been reaped has no /proc/PID/fd: what it
    // held is unknown (-1), not nothing, so that a wait for "nobody holds
    // the line" cannot end on it.
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) {
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(gone, &status, 0), gone);
    EXPECT_FALSE(boardsim::each_descriptor_of(gone, [](int, int, std::string_view) {}));
    EXPECT_EQ(harness::descriptors_on(gone, path), -1);
    close(held);
    EXPECT_EQ(harness::descriptors_on(getpid(), path), 0);
}

TEST(RootRule, ATestThatNeedsRootWithoutSayingSoInItsNameFails) {
    EXPECT_FATAL_FAILURE(needs_root(), "no part of its name ends in AsRoot");
}

TEST(Rig, RunsAHostInItsDirectoryAgainstTheBoardLinkedThere) {
    // A shell as the host: open ./ttyACM0, read the ready byte, send one
    // 1-step clockwise command (24, octal 030), read the answer.
    boardsim::Options board;
    board.boot_ms = 50;
    harness::Rig rig(board, shell("exec 3<>ttyACM0 || exit 1; stty raw -echo <&3; "
                                  "x=$(head -c 1 <&3); printf '\\030' >&3; "
                                  "r=$(head -c 1 <&3); echo \"got $x$r\""));
    ASSERT_NE(rig.board, nullptr);
    ASSERT_TRUE(rig.host.wait_text("got Xr"));
    auto ended = rig.host.wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
    boardsim::Status s = boardsim::status(rig.board);
    EXPECT_EQ(s.position, 1);
    EXPECT_EQ(s.received, std::vector<unsigned char>{24});
    EXPECT_EQ(s.opens, 1u);
    EXPECT_NE(rig.report().find("position 1, 1 command(s)"), std::string::npos) << rig.report();
}

// --- The system call a process sleeps in ------------------------------------

// How a child sleeps on the read end of a pipe that never gets a byte.
enum class Sleep { Read, PollOfOne, BareSleep, MaskedPpoll };

struct SleepCase {
    const char* name;
    Sleep sleep;
    bool read, poll, bare, masked; // what each predicate says of it
};

// Sleeps as `sleep` says on descriptor `fd`, then ends.
[[noreturn]] void sleep_in(Sleep sleep, int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    sigset_t mask;
    sigemptyset(&mask);
    switch (sleep) {
    case Sleep::Read:
        if (read(fd, &byte, 1) < 0) {
            _exit(1);
        }
        break;
    case Sleep::PollOfOne:
        static_cast<void>(poll(&p, 1, -1));
        break;
    case Sleep::BareSleep:
        static_cast<void>(poll(nullptr, 0, 60000));
        break;
    case Sleep::MaskedPpoll:
        static_cast<void>(ppoll(&p, 1, nullptr, &mask));
        break;
    }
    _exit(0);
}

class SleepingCall : public ::testing::TestWithParam<SleepCase> {};

// The calls the end-to-end tests look for, by this architecture's numbers.
TEST_P(SleepingCall, TellsTheCallsApartByTheArchitecturesOwnNumbers) {
    SKIP_UNLESS_PROC_SHOWS_PROGRAM();
    const SleepCase& c = GetParam();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sleep_in(c.sleep, fds[0]);
    }
    std::optional<harness::SysCall> call;
    bool seen = harness::eventually([&] {
        call = harness::sleeping_call(child);
        return call && (harness::is_read(*call, fds[0]) || harness::is_poll(*call));
    });
    std::string line = harness::syscall_of(child);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    ASSERT_TRUE(seen) << "no known sleep seen: " << line;
    EXPECT_EQ(harness::is_read(*call, fds[0]), c.read) << line;
    EXPECT_EQ(harness::is_poll(*call), c.poll) << line;
    EXPECT_EQ(harness::is_bare_sleep(*call), c.bare) << line;
    EXPECT_EQ(harness::is_masked_ppoll(*call, 1), c.masked) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SleepingCall,
    ::testing::Values(SleepCase{"Read", Sleep::Read, true, false, false, false},
                      SleepCase{"PollOfOne", Sleep::PollOfOne, false, true, false, false},
                      SleepCase{"BareSleep", Sleep::BareSleep, false, true, true, false},
                      SleepCase{"MaskedPpoll", Sleep::MaskedPpoll, false, true, false, true}),
    [](const ::testing::TestParamInfo<SleepCase>& param) { return std::string(param.param.name); });

} // namespace
