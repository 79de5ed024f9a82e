// What the program inherits from whatever started it, end to end: signals
// already ignored (nohup ignores SIGHUP; a shell without job control runs a
// background job with SIGINT and SIGQUIT ignored), a terminal that then hangs
// up, and a standard input that cannot be read at all.
//
// A signal ignored at the start stays ignored: its starter chose so (nohup so
// that a closed terminal does not end the program, the shell so that Ctrl-C
// meant for the foreground does not end a background job), and a handler of
// the program's own would undo that choice. Whatever ends the input then --
// its end, a hang-up, a read error -- ends the program as the end of input
// does, with status 0, and never leaves it reading on in a spin.
#include "harness/expect.hpp"
#include "harness/harness.hpp"
#include "harness/peers.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <termios.h>
#include <vector>

namespace {

using harness::PrintTo;
using namespace harness::prelude;
using harness::eventually;
using harness::in_signal_mask;
using harness::reading_keys;
using harness::texts::move_line;
using harness::texts::prompt;
using harness::texts::waiting_message;

// A spin uses all the CPU it can; the whole run of a sleeping program, start
// included, takes a few tens of milliseconds.
constexpr double cpu_bound = 0.25;

// The options that start the program through `sh -c`, with `sig_names`
// ignored first (trap ''), as a starter leaves them before its exec.
HostOptions started_with_ignored(const std::string& sig_names) {
    HostOptions o;
    o.exe = harness::find_program("sh");
    o.args = {"-c", "trap '' " + sig_names + "; exec \"$0\"", harness::host_sim_exe};
    return o;
}

// ---- Signals ignored at the start, then a hang-up -----------------------------------

enum class State { Idle, Prompt, Move };

struct IgnoredCase {
    const char* name;
    std::string ignored;      // the signals the starter ignores, as sh names them
    std::vector<int> signals; // the same, as numbers
    State state;              // where the terminal hangs up
};

class IgnoredAtTheStart : public ::testing::TestWithParam<IgnoredCase> {};

TEST_P(IgnoredAtTheStart, StayIgnoredAndAHangUpEndsTheProgramWithoutASpin) {
    SKIP_UNLESS_PROC_SHOWS_PROGRAM(); // its signal masks and reads
    const IgnoredCase& c = GetParam();
    boardsim::Options board;
    constexpr long length = 8;
    if (c.state == State::Move) {
        board.steps_per_second = 4; // two seconds for the move of 8
    }
    Rig rig(board, started_with_ignored(c.ignored));
    harness::Host& host = rig.host;
    ASSERT_TRUE(host.wait_row(rows::message, waiting_message));
    const int pid = host.pid();

    // Ignored stays ignored; the others of the four fatal signals, the stop,
    // the continue and the resize have the program's handlers.
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGCONT, SIGWINCH}) {
        bool ignored = std::find(c.signals.begin(), c.signals.end(), sig) != c.signals.end();
        EXPECT_EQ(in_signal_mask(pid, "SigIgn", sig), ignored) << strsignal(sig);
        EXPECT_EQ(in_signal_mask(pid, "SigCgt", sig), !ignored) << strsignal(sig);
    }

    // The ignored signals, sent while the key poll reads, change nothing:
    // the poll goes on under its own modes and takes m without Enter.
    for (int sig : c.signals) {
        ASSERT_TRUE(eventually([&] {
            std::optional<termios> m = host.modes();
            return reading_keys(pid) && m && m->c_lflag == 0;
        }));
        ASSERT_TRUE(host.signal(sig)) << strsignal(sig);
    }
    ASSERT_TRUE(host.send("m"));
    ASSERT_TRUE(host.wait_row(3, move_line(length)));
    EXPECT_TRUE(host.running());

    switch (c.state) {
    case State::Idle:
        ASSERT_TRUE(eventually([&] {
            std::optional<termios> m = host.modes();
            return reading_keys(pid) && m && m->c_lflag == 0;
        })) << "no key poll read seen";
        break;
    case State::Prompt:
        ASSERT_TRUE(host.send(keys::esc));
        ASSERT_TRUE(host.wait_row(rows::prompt, prompt));
        ASSERT_TRUE(eventually([&] { return reading_keys(pid); })) << "no read of the answer";
        break;
    case State::Move:
        ASSERT_TRUE(host.send(keys::right));
        ASSERT_TRUE(boardsim::wait_received(rig.board, 1, harness::patience));
        break;
    }
    host.hang_up();
    auto ended = host.wait_exit();
    ASSERT_TRUE(ended) << "the program did not end after the hang-up";
    bool hup_ignored = std::find(c.signals.begin(), c.signals.end(), SIGHUP) != c.signals.end();
    if (hup_ignored) {
        // The input has ended: the program ends as at the end of input.
        EXPECT_TRUE(ended->exited) << "ended by " << strsignal(ended->signal);
        EXPECT_EQ(ended->code, 0);
    } else {
        // The kernel hangs the terminal up first and sends SIGHUP after: a
        // program whose read sees the hang-up in between ends as at the end
        // of input; else SIGHUP ends it.
        EXPECT_TRUE((!ended->exited && ended->signal == SIGHUP) ||
                    (ended->exited && ended->code == 0))
            << "exited " << ended->exited << " with " << ended->code << ", signal "
            << ended->signal;
    }
    double cpu = host.cpu_seconds();
    RecordProperty("cpu_ms_whole_run", std::to_string(cpu * 1000));
    EXPECT_GE(cpu, 0);
    EXPECT_LT(cpu, cpu_bound) << "CPU seconds of the whole run";

    boardsim::Status s = boardsim::status(rig.board);
    if (c.state != State::Move) {
        EXPECT_TRUE(s.received.empty()) << visible(s.received);
    } else if (hup_ignored) {
        // A move under way when the terminal hangs up still ends whole.
        EXPECT_EQ(s.received, std::vector<unsigned char>(std::size_t(length), 24))
            << visible(s.received);
        EXPECT_EQ(s.answered, length);
    }
    EXPECT_LE(s.max_outstanding, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Starters, IgnoredAtTheStart,
    ::testing::Values(
        // nohup, keeping the terminal (as `nohup sh -c 'exec prog </dev/tty'`)
        IgnoredCase{"HupIgnoredHangUpInTheKeyPoll", "HUP", {SIGHUP}, State::Idle},
        IgnoredCase{"HupIgnoredHangUpAtThePrompt", "HUP", {SIGHUP}, State::Prompt},
        IgnoredCase{"HupIgnoredHangUpDuringAMove", "HUP", {SIGHUP}, State::Move},
        // a background job of a shell without job control
        IgnoredCase{
            "IntAndQuitIgnoredHangUpInTheKeyPoll", "INT QUIT", {SIGINT, SIGQUIT}, State::Idle},
        IgnoredCase{
            "HupAndIntIgnoredHangUpInTheKeyPoll", "HUP INT", {SIGHUP, SIGINT}, State::Idle}),
    case_name<IgnoredCase>);

// ---- A standard input that cannot be read ------------------------------------------

struct UnreadableCase {
    const char* name;
    std::vector<std::string> argv; // {} : the program itself; "PROGRAM" stands for it
    bool nohup;                    // the screen goes to nohup.out
};

class UnreadableInput : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableInput, EndsTheProgramAsTheEndOfInputDoes) {
    const UnreadableCase& c = GetParam();
    Rig rig;
    ASSERT_TRUE(rig.plug({}));
    HostOptions o;
    std::vector<std::string> argv = c.argv;
    for (auto& arg : argv) {
        if (arg == "PROGRAM") {
            arg = harness::host_sim_exe;
        } else if (arg == "DIR") {
            arg = rig.dir.path();
        }
    }
    o.exe = harness::find_program(argv[0]);
    ASSERT_FALSE(o.exe.empty()) << argv[0] << " is not installed";
    o.args.assign(argv.begin() + 1, argv.end());
    ASSERT_TRUE(rig.start(o));
    auto ended = rig.host.wait_exit();
    ASSERT_TRUE(ended) << "the program did not end";
    EXPECT_TRUE(ended->exited) << "ended by " << strsignal(ended->signal);
    EXPECT_EQ(ended->code, 0);
    EXPECT_LT(rig.host.cpu_seconds(), cpu_bound) << "CPU seconds of the whole run";

    // The first screen, once, and nothing more.
    std::string screen = rig.host.raw();
    if (c.nohup) {
        EXPECT_NE(rig.host.raw().find("nohup: ignoring input and appending output to 'nohup.out'"),
                  std::string::npos)
            << visible(rig.host.raw());
        std::ifstream out(rig.dir.file("nohup.out"));
        screen.assign(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(occurrences(screen, harness::texts::title), 1u) << visible(screen);
    EXPECT_LE(occurrences(screen, waiting_message), 2u) << "the screen was flooded";
    EXPECT_LE(screen.size(), 5000u) << "the screen was flooded (a whole screen is 2 KB)";
    boardsim::Status s = boardsim::status(rig.board);
    EXPECT_TRUE(s.received.empty()) << visible(s.received);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, UnreadableInput,
    ::testing::Values(
        // read() gives EISDIR
        UnreadableCase{"ADirectory", {"sh", "-c", "exec \"$0\" <\"$1\"", "PROGRAM", "DIR"}, false},
        // read() gives EBADF: nohup reopens a terminal's stdin write-only
        UnreadableCase{"NohupOnATerminal", {"nohup", "PROGRAM"}, true}),
    case_name<UnreadableCase>);

} // namespace
