// The terminal's modes around the program: each key read changes them for its
// one read only, and however the program ends -- y at the prompt, a fatal
// signal during a read or a move, Ctrl-C at the prompt or during a move -- the operator's
// terminal is left with the modes it had when the program started.
//
// The modes "as found" are read from the program's terminal while the program
// still looks for its board, before it has read a key; a fresh pseudo-terminal
// made by the test must show the same. Modes are compared only once the
// program has ended, or while it is known to be between reads (during a move).
#include "harness/expect.hpp"
#include "harness/harness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using harness::eventually;
using harness::patience;
using harness::PrintTo;
using harness::reading_keys;
using harness::syscall_of;
using harness::texts::move_line;

// The program's texts; the waiting message with its line feed.
const std::string Waiting = harness::texts::waiting_message + "\r\n";
const std::string& Prompt = harness::texts::prompt;
namespace rows = harness::rows;

// The modes of a pseudo-terminal as the kernel makes it.
std::optional<termios> fresh_pty_modes() {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        return std::nullopt;
    }
    std::optional<termios> modes;
    char name[128];
    if (grantpt(master) == 0 && unlockpt(master) == 0 &&
        ptsname_r(master, name, sizeof name) == 0) {
        int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (slave >= 0 && tcgetattr(slave, &t) == 0) {
            modes = t;
        }
        if (slave >= 0) {
            close(slave);
        }
    }
    close(master);
    return modes;
}

// Every field of the modes that differs, or "" when they are the same.
std::string differences(const termios& want, const termios& got) {
    std::ostringstream out;
    auto flags = [&](const char* name, tcflag_t a, tcflag_t b) {
        if (a != b) {
            out << name << " " << std::hex << a << " != " << b << std::dec << "; ";
        }
    };
    flags("c_iflag", want.c_iflag, got.c_iflag);
    flags("c_oflag", want.c_oflag, got.c_oflag);
    flags("c_cflag", want.c_cflag, got.c_cflag);
    flags("c_lflag", want.c_lflag, got.c_lflag);
    for (int i = 0; i < NCCS; ++i) {
        if (want.c_cc[i] != got.c_cc[i]) {
            out << "c_cc[" << i << "] " << int(want.c_cc[i]) << " != " << int(got.c_cc[i]) << "; ";
        }
    }
    if (cfgetispeed(&want) != cfgetispeed(&got) || cfgetospeed(&want) != cfgetospeed(&got)) {
        out << "line speed; ";
    }
    return out.str();
}

class TerminalModes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // SIGQUIT's default action dumps core: none of those from the tests.
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }

    // Starts the host with no board, takes the terminal's modes as found,
    // then plugs the board and waits for the first pass of the control loop.
    void start(const boardsim::Options& board = {}) {
        ASSERT_TRUE(rig.start());
        ASSERT_TRUE(rig.host.wait_raw("Waiting for 'X' from Arduino"));
        std::optional<termios> modes = rig.host.modes();
        ASSERT_TRUE(modes);
        found = *modes;
        std::optional<termios> fresh = fresh_pty_modes();
        ASSERT_TRUE(fresh);
        ASSERT_EQ(differences(*fresh, found), "") << "start-up changed the terminal's modes";
        ASSERT_NE(found.c_lflag & ICANON, 0u);
        ASSERT_NE(found.c_lflag & ECHO, 0u);
        ASSERT_NE(found.c_lflag & ISIG, 0u);
        ASSERT_EQ(found.c_cc[VMIN], 1);
        ASSERT_EQ(found.c_cc[VTIME], 0);

        ASSERT_TRUE(rig.plug(board));
        ASSERT_TRUE(rig.host.wait_screen(
            [](const harness::Screen& s) { return s.row(3) == move_line(1); }));
        ASSERT_TRUE(rig.host.wait_raw(Waiting));
    }

    // Waits for a fresh waiting message, then until the program sleeps in the
    // read of the key poll that follows it (in_key_read), with every local
    // mode off: a byte or a signal sent now comes during that read, which has
    // just begun.
    void await_poll_read() {
        std::size_t at = rig.host.raw_size();
        ASSERT_TRUE(rig.host.wait_raw(Waiting, at));
        ASSERT_TRUE(eventually([&] {
            std::optional<termios> m = rig.host.modes();
            return harness::in_key_read(rig.host) && m && m->c_lflag == 0;
        })) << "no key poll read seen";
    }

    // Presses Esc and waits until the program sleeps in the read of the
    // answer, with line editing and echo off and the signal characters on.
    void await_prompt_read() {
        ASSERT_TRUE(rig.host.send(harness::keys::esc));
        ASSERT_TRUE(rig.host.wait_row(rows::prompt, Prompt));
        ASSERT_TRUE(eventually([&] {
            std::optional<termios> m = rig.host.modes();
            return harness::in_key_read(rig.host) && m && (m->c_lflag & ISIG) != 0;
        })) << "no read of the answer seen";
    }

    // Waits for the program's end, which must be by signal `sig`, and checks
    // that the terminal has its modes as found.
    void expect_killed_by(int sig) {
        auto ended = rig.host.wait_exit();
        ASSERT_TRUE(ended) << "the program did not end";
        EXPECT_FALSE(ended->exited) << "exit status " << ended->code;
        EXPECT_EQ(ended->signal, sig);
        expect_modes_as_found();
    }

    void expect_modes_as_found() {
        std::optional<termios> now = rig.host.modes();
        ASSERT_TRUE(now);
        EXPECT_EQ(differences(found, *now), "");
        EXPECT_NE(now->c_lflag & ICANON, 0u);
        EXPECT_NE(now->c_lflag & ECHO, 0u);
    }

    harness::Rig rig;
    termios found{};
};

// --- Fatal signals in each state ---------------------------------------------------

// Inside the read of a key poll, inside the read of the prompt's answer, or
// between reads while a move runs (a step command takes ten seconds).
enum class State { Poll, AtPrompt, Move };

struct SignalCase {
    const char* name;
    State state;
    int sig;
    std::string typed = ""; // empty: the signal is sent; else these bytes are typed
};

class FatalSignal : public TerminalModes, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(FatalSignal, EndsTheProgramByThatSignalWithTheTerminalsModesAsFound) {
    const SignalCase& c = GetParam();
    boardsim::Options board;
    board.steps_per_second = 0.1; // ten seconds for a one-step command
    start(board);
    switch (c.state) {
    case State::Poll:
        await_poll_read();
        break;
    case State::AtPrompt:
        await_prompt_read();
        break;
    case State::Move:
        ASSERT_TRUE(rig.host.send(harness::keys::right));
        ASSERT_TRUE(boardsim::wait_received(rig.board, 1, patience));
        // Between reads the terminal has its own modes.
        if (std::optional<termios> during = rig.host.modes()) {
            EXPECT_EQ(differences(found, *during), "") << "during the move";
        }
        break;
    }
    ASSERT_FALSE(HasFatalFailure());
    if (c.typed.empty()) {
        ASSERT_TRUE(rig.host.signal(c.sig));
    } else {
        ASSERT_TRUE(rig.host.send(c.typed));
    }
    expect_killed_by(c.sig);
    EXPECT_TRUE(harness::wire_clean(boardsim::status(rig.board)));
}

INSTANTIATE_TEST_SUITE_P(
    States, FatalSignal,
    ::testing::Values(SignalCase{"SigtermInAPoll", State::Poll, SIGTERM},
                      SignalCase{"SighupInAPoll", State::Poll, SIGHUP},
                      SignalCase{"SigintInAPoll", State::Poll, SIGINT},
                      SignalCase{"SigquitInAPoll", State::Poll, SIGQUIT},
                      SignalCase{"SigtermDuringAMove", State::Move, SIGTERM},
                      SignalCase{"SighupDuringAMove", State::Move, SIGHUP},
                      SignalCase{"SigintDuringAMove", State::Move, SIGINT},
                      SignalCase{"SigquitDuringAMove", State::Move, SIGQUIT},
                      SignalCase{"SigtermAtThePrompt", State::AtPrompt, SIGTERM},
                      SignalCase{"SighupAtThePrompt", State::AtPrompt, SIGHUP},
                      SignalCase{"SigintAtThePrompt", State::AtPrompt, SIGINT},
                      SignalCase{"SigquitAtThePrompt", State::AtPrompt, SIGQUIT},
                      SignalCase{"CtrlCTypedDuringAMove", State::Move, SIGINT, "\x03"},
                      SignalCase{"CtrlBackslashTypedDuringAMove", State::Move, SIGQUIT, "\x1c"},
                      SignalCase{"CtrlBackslashTypedAtThePrompt", State::AtPrompt, SIGQUIT,
                                 "\x1c"}),
    harness::case_name<SignalCase>);

// --- Ctrl-C typed on the terminal ------------------------------------------------

TEST_F(TerminalModes, CtrlCAtThePromptEndsTheProgramWithTheModesAsFound) {
    start();
    await_prompt_read();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(rig.host.send(harness::keys::ctrl_c));
    expect_killed_by(SIGINT);
    EXPECT_TRUE(boardsim::received(rig.board).empty());
}

TEST_F(TerminalModes, CtrlCDuringAPollIsAByteThatDoesNothingAndYLeavesTheModes) {
    start();
    await_poll_read();
    ASSERT_FALSE(HasFatalFailure());
    std::size_t at = rig.host.raw_size();
    ASSERT_TRUE(rig.host.send(harness::keys::ctrl_c));
    // Three more passes: the poll that took the byte is over.
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_TRUE(rig.host.wait_raw(Waiting, at, patience, &at)) << "the loop stopped";
        at += Waiting.size();
    }
    EXPECT_TRUE(rig.host.running()) << "Ctrl-C in a key poll ended the program";
    EXPECT_TRUE(boardsim::received(rig.board).empty());
    EXPECT_EQ(rig.host.row(3), move_line(1));

    // The program goes on taking keys; then y ends it with the modes as found.
    ASSERT_TRUE(rig.host.send("m"));
    ASSERT_TRUE(rig.host.wait_row(3, "current value = 8 step(s)"));
    ASSERT_TRUE(rig.host.send(harness::keys::right));
    ASSERT_TRUE(boardsim::wait_answered(rig.board, 8, patience));
    await_prompt_read();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(rig.host.send("y"));
    auto ended = rig.host.wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->code, 0);
    expect_modes_as_found();
}

TEST_F(TerminalModes, BetweenReadsTheModesAreAsFoundAndCtrlCEndsTheProgram) {
    SKIP_UNLESS_PROC_SHOWS_PROGRAM(); // that no read runs
    boardsim::Options board;
    board.steps_per_second = 0.5; // a 1-step command takes 2 s
    start(board);
    ASSERT_TRUE(rig.host.send(harness::keys::right));
    ASSERT_TRUE(boardsim::wait_received(rig.board, 1, patience));
    // The program waits for the board's 'r', not in a read of the keyboard.
    std::optional<termios> during = rig.host.modes();
    ASSERT_TRUE(during);
    EXPECT_EQ(differences(found, *during), "") << "modes changed while a move runs";
    EXPECT_FALSE(reading_keys(rig.host.pid())) << syscall_of(rig.host.pid());
    ASSERT_EQ(boardsim::status(rig.board).answered, 0) << "the move ended too soon";

    ASSERT_TRUE(rig.host.send(harness::keys::ctrl_c));
    expect_killed_by(SIGINT);
}

} // namespace
