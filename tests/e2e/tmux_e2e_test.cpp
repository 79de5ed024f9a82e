// The program inside a real terminal program, tmux: the first screen, the
// keys, a resize of the window while idle, during a move and at the exit
// prompt, and Ctrl-Z at the exit prompt with the shell's fg after it. The
// pane is read back as tmux shows it (capture-pane); the simulated board is
// linked in the test's own directory, where the pane runs the program.
#include "harness/expect.hpp"
#include "harness/harness.hpp"
#include "harness/layout.hpp"
#include "harness/tmux.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using harness::PrintTo;
using namespace harness::prelude;
using harness::menu_screen;
using harness::patience;
using harness::Patience;
using harness::reading_keys;
using harness::screen_difference;
using harness::Tmux;
using Screen = std::vector<std::string>;

// Long enough for ten passes of the idle loop, each of which scrolled the
// screen by two or three lines while a resize was not followed.
constexpr auto ScrollWindow = 1000ms;

// A test's directory, simulated board and tmux server; prints the pane and
// the board's log when the test has failed.
struct TmuxRig {
    explicit TmuxRig(boardsim::Options options = {}) {
        options.link = dir.file("ttyACM0");
        plugged.board = board = boardsim::start(options);
        if (board == nullptr) {
            ADD_FAILURE() << "the simulated board did not start";
        }
    }
    ~TmuxRig() {
        if (::testing::Test::HasFailure()) {
            std::cerr << "---- tmux pane ----\n" << tmux.dump();
            if (board != nullptr) {
                std::cerr << "---- board ----\n" << boardsim::log_text(board);
            }
        }
    }
    TmuxRig(const TmuxRig&) = delete;
    TmuxRig& operator=(const TmuxRig&) = delete;

    // Runs `argv` (the program by default) in a window of rows x cols.
    bool start(unsigned short rows, unsigned short cols, std::vector<std::string> argv = {},
               std::vector<std::string> env = {}) {
        if (argv.empty()) {
            // tmux runs a command of one word through the user's shell, and
            // dash (Debian's /bin/sh) stays the pane's process, waiting for
            // the program; env execs it, so the pane's process is the program.
            argv = {"env", harness::host_sim_exe};
        }
        return tmux.start({dir.path(), argv, rows, cols, env});
    }

    // Waits until the pane shows exactly `want`.
    ::testing::AssertionResult shows(const Screen& want, Patience p = patience) {
        if (tmux.wait_screen([&](const Screen& s) { return s == want; }, p)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << screen_difference(want, tmux.screen());
    }

    // Waits until the pane's program has ended; its status, or -1.
    int ended() {
        std::optional<int> status;
        tmux.wait([&] { return (status = tmux.exit_status()).has_value(); });
        return status.value_or(-1);
    }

    // Esc, y: the prompt opens and the program ends with status 0.
    ::testing::AssertionResult leave(int rows) {
        if (!tmux.keys({"Escape"}) || !tmux.wait_screen([&](const Screen& s) {
                return static_cast<int>(s.size()) >= rows - 2 &&
                       s[static_cast<std::size_t>(rows - 3)] == texts::prompt;
            })) {
            return ::testing::AssertionFailure() << "Esc opened no prompt on row " << rows - 2;
        }
        if (!tmux.type("y")) {
            return ::testing::AssertionFailure() << "y could not be typed";
        }
        int status = ended();
        if (status != 0) {
            return ::testing::AssertionFailure() << "ended with status " << status;
        }
        return ::testing::AssertionSuccess();
    }

    // Stops the board once the tmux server has ended.
    struct Plugged {
        boardsim::Board* board = nullptr;
        ~Plugged() {
            if (board != nullptr) {
                boardsim::stop(board);
            }
        }
    };

    harness::TempDir dir;
    Plugged plugged;
    boardsim::Board* board = nullptr;
    Tmux tmux;
};

// The first screen of a fresh start in a window of rows x cols, as tmux shows it.
Screen first_screen(unsigned short rows, unsigned short cols) {
    TmuxRig fresh;
    if (!fresh.start(rows, cols) || !fresh.tmux.wait_screen([&](const Screen& s) {
            return static_cast<int>(s.size()) == rows &&
                   s[static_cast<std::size_t>(rows - 4)] == texts::waiting_message;
        })) {
        ADD_FAILURE() << "no first screen at " << rows << " x " << cols;
    }
    Screen s = fresh.tmux.screen();
    fresh.tmux.type("\x1by");
    return s;
}

// The history keeps its size while the idle loop runs: nothing scrolls.
::testing::AssertionResult no_scrolling(Tmux& tmux, long at_most) {
    long before = tmux.history_size();
    std::this_thread::sleep_for(ScrollWindow); // the measurement window
    long after = tmux.history_size();
    if (after != before || after > at_most) {
        return ::testing::AssertionFailure()
               << "history " << before << " lines, " << after << " lines "
               << std::chrono::milliseconds(ScrollWindow).count() << " ms later (at most "
               << at_most << ")";
    }
    return ::testing::AssertionSuccess();
}

// ---- The first screen and a resize while idle, by window size ---------------------

struct SizeCase {
    std::string name;
    unsigned short rows, cols;         // the window at start-up
    unsigned short new_rows, new_cols; // then resized to this (0: not resized)
};

class Window : public ::testing::TestWithParam<SizeCase> {};

TEST_P(Window, ShowsTheWholeScreenAtItsSizeWithoutScrolling) {
    const SizeCase& c = GetParam();
    TmuxRig rig;
    ASSERT_TRUE(rig.start(c.rows, c.cols));
    ASSERT_TRUE(rig.shows(menu_screen(c.rows, c.cols)));
    // The blanking at start-up ends with a line feed on the bottom row: one line.
    EXPECT_LE(rig.tmux.history_size(), 1);
    EXPECT_TRUE(no_scrolling(rig.tmux, 1));

    unsigned short rows = c.rows;
    if (c.new_rows != 0) {
        long history = rig.tmux.history_size();
        // What a fresh start in a window of the new size shows: on fewer
        // than 18 rows, the menu's last line scrolls the screen there too.
        Screen want = c.new_rows >= 23 ? menu_screen(c.new_rows, c.new_cols)
                                       : first_screen(c.new_rows, c.new_cols);
        ASSERT_TRUE(rig.tmux.resize(c.new_rows, c.new_cols));
        ASSERT_TRUE(rig.shows(want));
        // tmux itself keeps the lines a shrink cuts off above the cursor.
        EXPECT_TRUE(no_scrolling(rig.tmux, history + c.rows));
        rows = c.new_rows;
    }
    EXPECT_TRUE(rig.leave(rows));
}

INSTANTIATE_TEST_SUITE_P(Tmux, Window,
                         ::testing::Values(SizeCase{"At24x80", 24, 80, 0, 0},
                                           SizeCase{"At40x100", 40, 100, 0, 0},
                                           SizeCase{"ShrunkFrom24To15Rows", 24, 80, 15, 80},
                                           SizeCase{"GrownFrom24To50Rows", 24, 80, 50, 80}),
                         case_name<SizeCase>);

// ---- The keys -----------------------------------------------------------------------

TEST(Tmux, TheKeysMoveToggleAskAndLeave) {
    TmuxRig rig;
    ASSERT_TRUE(rig.start(24, 80));
    ASSERT_TRUE(rig.shows(menu_screen(24, 80)));
    ASSERT_TRUE(rig.tmux.type("m"));
    ASSERT_TRUE(rig.shows(menu_screen(24, 80, 8)));
    ASSERT_TRUE(rig.tmux.keys({"Right"}));
    ASSERT_TRUE(boardsim::wait_answered(rig.board, 8, patience));
    ASSERT_TRUE(rig.tmux.keys({"Left"}));
    ASSERT_TRUE(boardsim::wait_answered(rig.board, 16, patience));
    ASSERT_TRUE(rig.tmux.keys({"Escape"}));
    ASSERT_TRUE(rig.shows(menu_screen(24, 80, 8, texts::prompt)));
    ASSERT_TRUE(rig.tmux.type("n"));
    ASSERT_TRUE(rig.shows(menu_screen(24, 80, 8)));
    EXPECT_TRUE(rig.leave(24));
    boardsim::Status s = boardsim::status(rig.board);
    EXPECT_EQ(s.position, 0);
    EXPECT_EQ(s.received.size(), 16u);
    EXPECT_EQ(s.unexpected, 0);
    EXPECT_EQ(s.max_outstanding, 1);
}

// ---- A resize during a move, and at the exit prompt ----------------------------------

TEST(Tmux, AResizeDuringAMoveIsRedrawnOnceTheMoveHasEnded) {
    boardsim::Options slow;
    slow.steps_per_second = 250; // one command of 1000 steps: four seconds
    TmuxRig rig(slow);
    ASSERT_TRUE(rig.start(24, 80));
    ASSERT_TRUE(rig.shows(menu_screen(24, 80)));
    for (long steps : {8, 16, 100, 1000}) {
        ASSERT_TRUE(rig.tmux.type("m"));
        ASSERT_TRUE(rig.shows(menu_screen(24, 80, steps)));
    }
    ASSERT_TRUE(rig.tmux.keys({"Right"}));
    ASSERT_TRUE(boardsim::wait_received(rig.board, 1, patience));
    ASSERT_TRUE(rig.tmux.resize(30, 80));
    // Nothing is written while the move runs: the message row stays row 21.
    Screen during = rig.tmux.screen();
    bool still_moving = boardsim::status(rig.board).answered == 0;
    if (still_moving) {
        ASSERT_GE(during.size(), 27u);
        EXPECT_NE(during[26], texts::waiting_message) << "redrawn during the move";
        EXPECT_NE(during, menu_screen(30, 80, 1000)) << "redrawn during the move";
    }
    ASSERT_TRUE(boardsim::wait_answered(rig.board, 1, patience));
    ASSERT_TRUE(rig.shows(menu_screen(30, 80, 1000)));
    EXPECT_TRUE(rig.leave(30));
    EXPECT_EQ(boardsim::position(rig.board), 1000);
    EXPECT_TRUE(still_moving) << "the move ended before the screen could be read";
}

TEST(Tmux, AResizeAtTheExitPromptRedrawsAtOnceAndKeepsThePrompt) {
    SKIP_UNLESS_PROC_SHOWS_PROGRAM(); // the prompt's read
    TmuxRig rig;
    ASSERT_TRUE(rig.start(24, 80));
    ASSERT_TRUE(rig.shows(menu_screen(24, 80)));
    ASSERT_TRUE(rig.tmux.keys({"Escape"}));
    ASSERT_TRUE(rig.shows(menu_screen(24, 80, 1, texts::prompt)));
    int pid = rig.tmux.pane_pid();
    ASSERT_TRUE(harness::eventually([&] { return reading_keys(pid); }))
        << "the prompt's read did not begin: " << harness::syscall_of(pid);
    ASSERT_TRUE(rig.tmux.resize(30, 90));
    ASSERT_TRUE(rig.shows(menu_screen(30, 90, 1, texts::prompt)));
    ASSERT_TRUE(rig.tmux.type("n"));
    ASSERT_TRUE(rig.shows(menu_screen(30, 90)));
    EXPECT_TRUE(rig.leave(30));
}

// ---- Ctrl-Z at the exit prompt, under a shell with job control ------------------------

// The contents of `path` once it has been written whole (it ends in a line
// feed), or "" at the deadline.
std::string file_text(Tmux& tmux, const std::string& path) {
    std::string text;
    tmux.wait([&] {
        std::ifstream file(path);
        std::stringstream s;
        s << file.rdbuf();
        text = s.str();
        return !text.empty() && text.back() == '\n';
    });
    return text;
}

struct ShellCase {
    std::string name;
    std::vector<std::string> argv; // an interactive shell with job control
};

class UnderAShell : public ::testing::TestWithParam<ShellCase> {};

// bash puts its own modes back when a job stops, and dash does not: under
// dash the modes while stopped are the program's to put back; under both the
// continued program must read its answer in its own modes again.
TEST_P(UnderAShell, CtrlZAtThePromptThenFgRedrawsAndABareYEndsTheProgramWithTheModesAsFound) {
    // tmux names the pane's command from /proc (under qemu-user: arm-binfmt-P).
    SKIP_UNLESS_PROC_SHOWS_PROGRAM();
    const ShellCase& c = GetParam();
    const std::string shell = c.argv[0];
    TmuxRig rig;
    ASSERT_TRUE(rig.start(24, 80, c.argv, {"PS1=$ ", "HISTFILE=", "ENV="}));
    ASSERT_TRUE(rig.tmux.wait_screen([](const Screen& s) { return !s.empty() && s[0] == "$"; }));
    ASSERT_TRUE(rig.tmux.type("stty -g > before\r"));
    std::string before = file_text(rig.tmux, rig.dir.file("before"));
    ASSERT_FALSE(before.empty());

    ASSERT_TRUE(rig.tmux.type(std::string(harness::host_sim_exe) + "\r"));
    ASSERT_TRUE(rig.shows(menu_screen(24, 80)));
    ASSERT_TRUE(rig.tmux.keys({"Escape"}));
    ASSERT_TRUE(rig.shows(menu_screen(24, 80, 1, texts::prompt)));
    ASSERT_TRUE(rig.tmux.keys({"C-z"}));
    ASSERT_TRUE(rig.tmux.wait_screen([](const Screen& s) {
        for (const auto& row : s) {
            if (row.find("Stopped") != std::string::npos) {
                return true;
            }
        }
        return false;
    })) << "the shell did not report the program stopped";
    ASSERT_TRUE(rig.tmux.wait([&] { return rig.tmux.current_command() == shell; }));
    ASSERT_TRUE(rig.tmux.type("stty -g > stopped\r"));
    EXPECT_EQ(file_text(rig.tmux, rig.dir.file("stopped")), before)
        << "the modes while stopped differ from those before the start";

    ASSERT_TRUE(rig.tmux.type("fg\r"));
    ASSERT_TRUE(rig.shows(menu_screen(24, 80, 1, texts::prompt)))
        << "the screen was not redrawn after fg";
    ASSERT_TRUE(rig.tmux.type("y")); // no Enter
    ASSERT_TRUE(rig.tmux.wait([&] { return rig.tmux.current_command() == shell; }))
        << "a bare y did not end the program";
    ASSERT_TRUE(rig.tmux.type("echo $? > status; stty -g > after\r"));
    EXPECT_EQ(file_text(rig.tmux, rig.dir.file("status")), "0\n");
    EXPECT_EQ(file_text(rig.tmux, rig.dir.file("after")), before)
        << "the terminal's modes differ from those before the start";
    for (const auto& row : rig.tmux.screen()) {
        EXPECT_NE(row.rfind("y", 0), 0u) << "the y was echoed: " << row;
    }
}

INSTANTIATE_TEST_SUITE_P(Tmux, UnderAShell,
                         ::testing::Values(ShellCase{"Bash",
                                                     {"bash", "--norc", "--noprofile", "-i"}},
                                           ShellCase{"Dash", {"dash", "-i"}}),
                         case_name<ShellCase>);

} // namespace
