// A change of the program's screen from outside -- the window resized, the
// program stopped (Ctrl-Z, SIGTSTP) and continued (SIGCONT) -- in each of the
// three states it can be in: polling the keyboard, reading the exit prompt's
// answer, moving the motor. The whole screen must come back as start-up draws
// it, at the window's size, with what stood on the named rows; nothing may be
// written during a move; a stop inside a read puts the terminal's modes back.
//
// The harness makes the program a session leader, so its process group is
// orphaned and the kernel discards a stop by the default action: the program
// runs on through SIGTSTP and then takes SIGCONT as after a real stop. A
// real stop, with the modes while stopped, is tried under a shell in tmux.
#include "harness/expect.hpp"
#include "harness/harness.hpp"
#include "harness/layout.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace harness::prelude;
using harness::eventually;
using harness::menu_screen;
using harness::patience;
using harness::reading_keys;
using harness::screen_difference;

const std::string LostConnection = "Lost connection to the controller board";

// How often process `pid` has gone to sleep so far (its voluntary context
// switches); -1 if unknown.
long sleeps_of(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

// The emulated screen's rows, trailing blanks trimmed.
std::vector<std::string> rows_of(const harness::Screen& s) {
    std::vector<std::string> rows;
    for (int y = 1; y <= s.rows(); ++y) {
        rows.push_back(s.row(y));
    }
    return rows;
}

// Waits until the screen is exactly `want`.
::testing::AssertionResult shows(harness::Host& host, const std::vector<std::string>& want) {
    if (host.wait_screen([&](const harness::Screen& s) { return rows_of(s) == want; })) {
        return ::testing::AssertionSuccess();
    }
    std::vector<std::string> got;
    host.wait_screen([&](const harness::Screen& s) {
        got = rows_of(s);
        return true;
    });
    return ::testing::AssertionFailure() << screen_difference(want, got);
}

// True while process `pid` sleeps in poll(), as the link's waits do.
bool waiting_for_board(int pid) {
    std::string call = harness::syscall_of(pid);
    return call.rfind("7 ", 0) == 0 || call.rfind("271 ", 0) == 0;
}

enum class Change { Resize, StopContinue };
enum class State { Poll, Prompt, Move };

struct ChangeCase {
    std::string name;
    Change change;
    State state;
};

void PrintTo(const ChangeCase& c, std::ostream* out) {
    *out << c.name;
}

class ScreenChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ScreenChange, RedrawsTheWholeScreenAtTheNextMomentItMayWrite) {
    const ChangeCase& c = GetParam();
    const termios found = fresh_modes();
    boardsim::Options board;
    if (c.state == State::Move) {
        board.steps_per_second = 1; // the one step of the move takes a second
    }
    Rig rig(board);
    harness::Host& host = rig.host;
    ASSERT_TRUE(shows(host, menu_screen(24, 80)));

    switch (c.state) {
    case State::Poll:
        ASSERT_TRUE(eventually([&] {
            std::optional<termios> m = host.modes();
            return reading_keys(host.pid()) && m && m->c_lflag == 0;
        })) << "no key poll read seen";
        break;
    case State::Prompt:
        ASSERT_TRUE(host.send(keys::esc));
        ASSERT_TRUE(shows(host, menu_screen(24, 80, 1, texts::prompt)));
        ASSERT_TRUE(eventually([&] {
            std::optional<termios> m = host.modes();
            return reading_keys(host.pid()) && m && (m->c_lflag & (ICANON | ECHO)) == 0;
        })) << "no read of the answer seen";
        break;
    case State::Move:
        ASSERT_TRUE(host.send(keys::right));
        ASSERT_TRUE(boardsim::wait_received(rig.board, 1, patience));
        break;
    }

    std::size_t from = host.raw_size();
    long asleep = sleeps_of(host.pid());
    int rows = 24, cols = 80;
    if (c.change == Change::Resize) {
        rows = 30;
        cols = 90;
        ASSERT_TRUE(host.resize(30, 90));
    } else {
        // Ctrl-Z typed where the signal characters work (the prompt's read),
        // else the signal sent.
        // (The program does not stop here, see above; under a shell it does,
        // tests/tmux_e2e_test.cpp.)
        ASSERT_TRUE(c.state == State::Prompt ? host.send("\x1a") : host.signal(SIGTSTP));
        if (c.state == State::Prompt) {
            // The continue comes after the stop, as a shell's fg does: the
            // terminal raises the stop a moment after the byte, and a stop
            // raised while a continue is still pending discards the continue.
            // The stop wakes the program from its wait for the answer; it is
            // taken once the program sleeps there again.
            EXPECT_TRUE(eventually([&] {
                return sleeps_of(host.pid()) > asleep && reading_keys(host.pid());
            })) << "the stop was not taken";
        }
        ASSERT_TRUE(host.signal(SIGCONT));
        if (c.state == State::Prompt) {
            // The continue applies the read's modes again.
            EXPECT_TRUE(eventually([&] {
                std::optional<termios> m = host.modes();
                return m && (m->c_lflag & (ICANON | ECHO)) == 0 && (m->c_lflag & ISIG) != 0;
            })) << "the prompt's read modes were not applied again";
        }
    }

    if (c.state == State::Move) {
        // Nothing is written while the move runs: the program has taken the
        // signal and waits for the board's answer again.
        ASSERT_TRUE(eventually([&] { return waiting_for_board(host.pid()); }));
        bool still_moving = boardsim::status(rig.board).answered == 0;
        EXPECT_TRUE(still_moving) << "the move ended before the check";
        if (still_moving) {
            EXPECT_EQ(host.raw_size(), from) << visible(host.raw().substr(from));
        }
        ASSERT_TRUE(boardsim::wait_answered(rig.board, 1, patience));
    }

    // The redraw: the rule row at the (new) size, then the whole screen.
    const std::string rule = harness::goto_xy(1, rows - 4) + std::string(std::size_t(cols), '-');
    ASSERT_TRUE(host.wait_raw(rule, from)) << "not redrawn";
    ASSERT_TRUE(
        shows(host, menu_screen(rows, cols, 1, c.state == State::Prompt ? texts::prompt : "")));
    if (c.state != State::Prompt) {
        ASSERT_TRUE(idle_passes(host, host.raw_size())); // and no redraw after it
    }
    EXPECT_EQ(occurrences(host.raw(), rule, from), 1u) << "redrawn once";
    EXPECT_EQ(occurrences(host.raw(), texts::title, from), 1u) << "redrawn once";

    if (c.state == State::Prompt) {
        ASSERT_TRUE(host.send("y")); // no Enter
        auto ended = host.wait_exit();
        ASSERT_TRUE(ended) << "a bare y did not end the program";
        EXPECT_TRUE(ended->exited);
        EXPECT_EQ(ended->code, 0);
    } else {
        EXPECT_TRUE(leave(host));
    }
    EXPECT_TRUE(same_modes(found, host.modes()));
    EXPECT_EQ(boardsim::status(rig.board).max_outstanding, c.state == State::Move ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScreenChange,
    ::testing::Values(ChangeCase{"ResizeWhilePolling", Change::Resize, State::Poll},
                      ChangeCase{"ResizeAtThePrompt", Change::Resize, State::Prompt},
                      ChangeCase{"ResizeDuringAMove", Change::Resize, State::Move},
                      ChangeCase{"StopContinueWhilePolling", Change::StopContinue, State::Poll},
                      ChangeCase{"CtrlZContinueAtThePrompt", Change::StopContinue, State::Prompt},
                      ChangeCase{"StopContinueDuringAMove", Change::StopContinue, State::Move}),
    case_name<ChangeCase>);

// ---- The error row in a redraw --------------------------------------------------------

TEST(ScreenChangeErrorRow, AFailureOnTheErrorRowStandsThereAgainAfterARedraw) {
    boardsim::Options board;
    board.vanish_after = 0; // gone on the first step command, unanswered
    board.vanish_mid_command = true;
    Rig rig(board);
    ASSERT_TRUE(shows(rig.host, menu_screen(24, 80)));
    ASSERT_TRUE(rig.host.send(keys::right));
    ASSERT_TRUE(shows(rig.host, menu_screen(24, 80, 1, "", LostConnection)));
    ASSERT_TRUE(rig.host.resize(30, 90));
    ASSERT_TRUE(shows(rig.host, menu_screen(30, 90, 1, "", LostConnection)));
    ASSERT_TRUE(rig.host.resize(26, 70));
    ASSERT_TRUE(shows(rig.host, menu_screen(26, 70, 1, "", LostConnection)));
    EXPECT_TRUE(leave(rig.host));
}

TEST(ScreenChangeErrorRow, ASetUpFailureThatStartUpBlankedStaysAway) {
    Rig rig;
    ASSERT_TRUE(rig.start()); // no board yet: the port does not open
    ASSERT_TRUE(rig.host.wait_text("Last error: init_serialport: "));
    ASSERT_TRUE(rig.plug());
    ASSERT_TRUE(shows(rig.host, menu_screen(24, 80)));
    ASSERT_TRUE(rig.host.resize(30, 90));
    ASSERT_TRUE(shows(rig.host, menu_screen(30, 90)));
    EXPECT_TRUE(leave(rig.host));
}

// ---- A stop that never comes -------------------------------------------------------

// Here, as for any program without a job-control shell above it, the kernel
// drops the default stop: the key poll must go on under its own modes, not in
// line mode, where a key would wait for Enter. A run of stops makes it likely
// that one lands while the poll's read holds its modes.
TEST(StopDropped, TheKeyPollGoesOnAndTakesAKeyWithoutEnter) {
    Rig rig(boardsim::Options{});
    harness::Host& host = rig.host;
    ASSERT_TRUE(shows(host, menu_screen(24, 80)));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(eventually([&] { return reading_keys(host.pid()); }));
        ASSERT_TRUE(host.signal(SIGTSTP));
    }
    ASSERT_TRUE(idle_passes(host, host.raw_size()));
    ASSERT_TRUE(host.send("m")); // no Enter
    EXPECT_TRUE(host.wait_row(3, texts::move_line(8))) << "the key poll waits in line mode";
    EXPECT_TRUE(leave(host));
}

} // namespace
