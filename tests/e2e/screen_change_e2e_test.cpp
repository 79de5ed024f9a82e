// A change of the program's screen from outside -- the window resized, the
// program stopped (Ctrl-Z, SIGTSTP) and continued (SIGCONT) -- in each of the
// three states it can be in: polling the keyboard, reading the exit prompt's
// answer, moving the motor. The whole screen must come back as start-up draws
// it, at the window's size, with what stood on the named rows; nothing may be
// written during a move; while the program is stopped the terminal has the
// modes the program found.
//
// The stops run the program under a job-control parent (as a shell's
// foreground job), so that a stop really stops it: each test waits until the
// process is stopped (state T) before it sends SIGCONT, and stops it twice.
// Without such a parent the program leads its session, its process group is
// orphaned and the kernel discards the stop: StopDropped below.
#include "harness/expect.hpp"
#include "harness/harness.hpp"
#include "harness/layout.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using harness::PrintTo;
using namespace harness::prelude;
using harness::eventually;
using harness::menu_screen;
using harness::patience;
using harness::reading_keys;
using harness::screen_difference;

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
    return harness::sleeps_in(pid, harness::is_poll);
}

enum class State { Poll, Prompt, Move };

struct ChangeCase {
    std::string name;
    State state;
};

class ScreenChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ScreenChange, RedrawsTheWholeScreenAtTheNextMomentItMayWrite) {
    SKIP_UNLESS_PROC_SHOWS_PROGRAM(); // the reads and polls it waits for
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
        ASSERT_TRUE(eventually([&] { return harness::in_key_read(host); }))
            << "no read of the answer seen";
        break;
    case State::Move:
        ASSERT_TRUE(host.send(keys::right));
        ASSERT_TRUE(boardsim::wait_received(rig.board, 1, patience));
        break;
    }

    std::size_t from = host.raw_size();
    const int rows = 30, cols = 90;
    ASSERT_TRUE(host.resize(30, 90));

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
        EXPECT_TRUE(harness::y_ends(host));
    } else {
        EXPECT_TRUE(leave(host));
    }
    EXPECT_TRUE(same_modes(found, host.modes()));
    EXPECT_EQ(boardsim::status(rig.board).max_outstanding, c.state == State::Move ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ScreenChange,
                         ::testing::Values(ChangeCase{"ResizeWhilePolling", State::Poll},
                                           ChangeCase{"ResizeAtThePrompt", State::Prompt},
                                           ChangeCase{"ResizeDuringAMove", State::Move}),
                         case_name<ChangeCase>);

// ---- Real stops -------------------------------------------------------------------

enum class StopBy { CtrlZ, Signal }; // Ctrl-Z typed, or SIGTSTP sent (kill -TSTP)

struct StopCase {
    std::string name;
    State state;
    StopBy by;
};

// Stops the program and waits until it is stopped; success when the
// terminal then has the modes `found`.
::testing::AssertionResult stops_with_modes(harness::Host& host, StopBy by, const termios& found) {
    if (!(by == StopBy::CtrlZ ? host.send("\x1a") : host.signal(SIGTSTP))) {
        return ::testing::AssertionFailure() << "the stop could not be given";
    }
    if (!eventually([&] { return harness::process_state(host.pid()) == 'T'; })) {
        return ::testing::AssertionFailure()
               << "not stopped: state " << harness::process_state(host.pid());
    }
    ::testing::AssertionResult same = same_modes(found, host.modes());
    if (!same) {
        return ::testing::AssertionFailure() << "while stopped: " << same.message();
    }
    return ::testing::AssertionSuccess();
}

// Continues the stopped program and waits until it runs again.
::testing::AssertionResult continues(harness::Host& host) {
    if (!host.signal(SIGCONT) ||
        !eventually([&] { return harness::process_state(host.pid()) != 'T'; })) {
        return ::testing::AssertionFailure() << "not continued";
    }
    return ::testing::AssertionSuccess();
}

// True while the exit prompt's read holds its modes: no echo, no line
// editing, the signal characters on.
bool prompt_reads(harness::Host& host) {
    std::optional<termios> m = host.modes();
    return harness::in_key_read(host) && m && (m->c_lflag & ISIG) != 0;
}

// True while the key poll's read holds its modes: every local mode off.
bool key_poll_reads(harness::Host& host) {
    std::optional<termios> m = host.modes();
    return reading_keys(host.pid()) && m && m->c_lflag == 0;
}

class RealStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(RealStop, TheFoundModesWhileStoppedTwiceThenTheMoveEndsWholeAndTheScreenIsBack) {
    SKIP_UNLESS_PROC_SHOWS_PROGRAM(); // the reads and polls it waits for
    const StopCase& c = GetParam();
    const termios found = fresh_modes();
    boardsim::Options board;
    constexpr long length = 8; // a move of 8 single-step commands
    if (c.state == State::Move) {
        board.steps_per_second = 2; // each command of the move takes half a second
    }
    HostOptions options;
    options.job_control = true;
    Rig rig(board, options);
    harness::Host& host = rig.host;
    ASSERT_TRUE(shows(host, menu_screen(24, 80)));
    ASSERT_TRUE(host.send("m"));
    ASSERT_TRUE(shows(host, menu_screen(24, 80, length)));
    if (c.state == State::Prompt) {
        ASSERT_TRUE(host.send(keys::esc));
        ASSERT_TRUE(shows(host, menu_screen(24, 80, length, texts::prompt)));
    }
    if (c.state == State::Move) {
        ASSERT_TRUE(host.send(keys::right));
    }

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("stop " + std::to_string(round));
        std::size_t from = host.raw_size();
        std::size_t sent = 0;
        switch (c.state) {
        case State::Poll:
            ASSERT_TRUE(eventually([&] { return key_poll_reads(host); }))
                << "no key poll read seen";
            break;
        case State::Prompt:
            ASSERT_TRUE(eventually([&] { return prompt_reads(host); }))
                << "no read of the answer seen";
            break;
        case State::Move:
            // Stopped while a command of the move waits for its answer.
            sent = static_cast<std::size_t>(round * 2);
            ASSERT_TRUE(boardsim::wait_received(rig.board, sent, patience));
            break;
        }
        ASSERT_TRUE(stops_with_modes(host, c.by, found));
        if (c.state == State::Move) {
            // The board answers meanwhile; the program stays stopped and
            // sends no next command.
            ASSERT_TRUE(boardsim::wait_for(
                rig.board,
                [&](const boardsim::Status& st) {
                    return st.outstanding == 0 && st.received.size() >= sent;
                },
                patience));
            boardsim::Status s = boardsim::status(rig.board);
            EXPECT_EQ(harness::process_state(host.pid()), 'T');
            EXPECT_LT(s.answered, length) << "the move ended before the stop";
            sent = s.received.size();
        }
        ASSERT_TRUE(continues(host));
        // After a continue the whole screen again: at once where the program
        // reads keys, after the move during one.
        if (c.state == State::Move) {
            ASSERT_TRUE(boardsim::wait_received(rig.board, sent + 1, patience))
                << "the move did not go on";
            continue;
        }
        const std::string rule = harness::goto_xy(1, 20) + std::string(80, '-');
        ASSERT_TRUE(host.wait_raw(rule, from)) << "not redrawn";
        ASSERT_TRUE(shows(
            host, menu_screen(24, 80, length, c.state == State::Prompt ? texts::prompt : "")));
    }

    if (c.state == State::Move) {
        ASSERT_TRUE(boardsim::wait_answered(rig.board, length, patience));
        ASSERT_TRUE(shows(host, menu_screen(24, 80, length)));
        boardsim::Status s = boardsim::status(rig.board);
        EXPECT_EQ(s.received, std::vector<unsigned char>(std::size_t(length), 24))
            << visible(s.received);
        EXPECT_EQ(s.answered, length);
        EXPECT_EQ(s.position, length);
        EXPECT_EQ(s.max_outstanding, 1);
    }
    if (c.state == State::Prompt) {
        EXPECT_TRUE(harness::y_ends(host));
    } else {
        // The key poll reads under its own modes again: m without Enter.
        ASSERT_TRUE(idle_passes(host, host.raw_size()));
        ASSERT_TRUE(host.send("m"));
        EXPECT_TRUE(host.wait_row(3, texts::move_line(harness::next_length(8))));
        EXPECT_TRUE(leave(host));
    }
    EXPECT_TRUE(same_modes(found, host.modes()));
}

INSTANTIATE_TEST_SUITE_P(
    Stops, RealStop,
    ::testing::Values(StopCase{"KillTstpWhileTheKeyPollReads", State::Poll, StopBy::Signal},
                      StopCase{"CtrlZAtThePrompt", State::Prompt, StopBy::CtrlZ},
                      StopCase{"KillTstpAtThePrompt", State::Prompt, StopBy::Signal},
                      StopCase{"CtrlZDuringAMove", State::Move, StopBy::CtrlZ},
                      StopCase{"KillTstpDuringAMove", State::Move, StopBy::Signal}),
    case_name<StopCase>);

// ---- The error row in a redraw --------------------------------------------------------

TEST(ScreenChangeErrorRow, AFailureOnTheErrorRowStandsThereAgainAfterARedraw) {
    boardsim::Options board;
    board.vanish_after = 0; // gone on the first step command, unanswered
    board.vanish_mid_command = true;
    Rig rig(board);
    ASSERT_TRUE(shows(rig.host, menu_screen(24, 80)));
    ASSERT_TRUE(rig.host.send(keys::right));
    ASSERT_TRUE(shows(rig.host, menu_screen(24, 80, 1, "", texts::lost_connection)));
    ASSERT_TRUE(rig.host.resize(30, 90));
    ASSERT_TRUE(shows(rig.host, menu_screen(30, 90, 1, "", texts::lost_connection)));
    ASSERT_TRUE(rig.host.resize(26, 70));
    ASSERT_TRUE(shows(rig.host, menu_screen(26, 70, 1, "", texts::lost_connection)));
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
    SKIP_UNLESS_PROC_SHOWS_PROGRAM(); // the reads and polls it waits for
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
