// Start-up and the text screen, end to end: the real program on a
// pseudo-terminal against the simulated board, its screen read back through
// libvterm and its output stream checked byte for byte.
//
// The expected streams are built from the screen's own rules: a cursor
// placement is VPA then CHA, a blanked row is MaxCols spaces and a line feed
// (CR LF once the terminal's output processing has seen it), a text row is
// its blanking, a placement and the text with its line feed.
#include "harness/expect.hpp"
#include "harness/harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace harness::prelude;
using harness::texts::title;
using harness::texts::waiting_message;

// The program's texts.
const std::string move_line = harness::texts::move_text(1);
using harness::texts::esc_line;
using harness::texts::left_line;
using harness::texts::right_line;
// The three set-up failures of a missing port, in the order they come.
const std::string set_up_failures[] = {
    harness::texts::unable_to_open,
    harness::texts::no_attributes,
    harness::texts::attributes_not_set,
};

// A line feed as it reaches us: through the terminal's ONLCR, or through a pipe.
const std::string crlf = "\r\n";
const std::string lf = "\n";

std::string at(int x, int y) {
    return harness::goto_xy(x, y);
}

std::string spaces(int count) {
    return std::string(static_cast<std::size_t>(std::max(count, 0)), ' ');
}

// The screen's geometry: rows, columns and the message row.
struct Geometry {
    int rows, cols, message_y;
};

Geometry measured(int rows, int cols) {
    return {rows, cols, rows - 3};
}

constexpr Geometry default_geometry{24, 80, 24};

// Rows a to b blanked, `cols` wide.
std::string blanked(int a, int b, int cols, const std::string& nl) {
    std::string out = at(1, std::min(a, b));
    for (long y = std::min(a, b); y <= std::max(a, b); ++y) {
        out += spaces(cols) + nl;
    }
    return out;
}

// `text` written on row y from column x after the row was blanked; centred
// texts get half the free width in front.
std::string text_row(const std::string& text, int x, int y, int cols, bool centred,
                     const std::string& nl) {
    int length = static_cast<int>(text.size());
    int blanks = centred && length < cols ? (cols - length) / 2 : 0;
    return blanked(y, y, cols, nl) + at(x, y) + spaces(blanks) + text + nl;
}

// The main menu: every row above the rule row blanked, then its five lines.
std::string menu(Geometry g, const std::string& nl) {
    return blanked(1, g.message_y - 2, g.cols, nl) + text_row(title, 1, 1, g.cols, true, nl) +
           text_row(move_line, 10, 3, g.cols, false, nl) +
           text_row(right_line, 10, 4, g.cols, false, nl) +
           text_row(left_line, 10, 5, g.cols, false, nl) +
           text_row(esc_line, 10, 18, g.cols, false, nl);
}

// What start-up writes after the ready byte, through the first pass of the
// control loop: the whole screen blanked, the rule row, the menu, the
// waiting message.
std::string first_screen(Geometry g, const std::string& nl = crlf) {
    return blanked(1, g.rows, g.cols, nl) + at(1, g.message_y - 1) +
           std::string(static_cast<std::size_t>(std::max(g.cols, 0)), '-') + menu(g, nl) +
           text_row(waiting_message, 1, g.message_y, g.cols, false, nl);
}

std::string waiting_line(const std::string& nl = crlf) {
    return nl + nl + texts::waiting_line + nl;
}

// A set-up failure on the error row of the default geometry.
std::string error_row(const std::string& message) {
    return blanked(26, 26, 80, crlf) + at(1, 26) + harness::texts::error_line(message);
}

std::string all_set_up_failures() {
    std::string out;
    for (const std::string& message : set_up_failures) {
        out += error_row(message);
    }
    return out;
}

// Whether `raw` begins with `expected`; else where and how they part.
::testing::AssertionResult begins_with(const std::string& raw, const std::string& expected) {
    std::size_t n = std::min(raw.size(), expected.size());
    std::size_t i = 0;
    while (i < n && raw[i] == expected[i]) {
        ++i;
    }
    if (i == expected.size()) {
        return ::testing::AssertionSuccess();
    }
    std::size_t from = i > 80 ? i - 80 : 0;
    return ::testing::AssertionFailure()
           << "the stream (" << raw.size() << " bytes) parts from the expected one ("
           << expected.size() << " bytes) at byte " << i << "\n  expected: ..."
           << visible(expected.substr(from, 160)) << "\n  actual:   ..."
           << visible(raw.substr(from, 160));
}

// Waits until the stream is at least as long as `expected` could make it,
// then checks that it begins with it.
::testing::AssertionResult stream_begins_with(harness::Host& host, const std::string& expected) {
    std::size_t tail = std::min<std::size_t>(expected.size(), 32);
    if (!host.wait_raw(std::string_view(expected).substr(expected.size() - tail),
                       expected.size() - tail)) {
        return ::testing::AssertionFailure()
               << "the stream did not grow to " << expected.size() << " bytes\n"
               << begins_with(host.raw(), expected).message();
    }
    return begins_with(host.raw(), expected);
}

// The rows that must hold text; every other row must be blank.
using Rows = std::map<int, std::string>;

bool screen_is(const harness::Screen& s, const Rows& rows) {
    for (int y = 1; y <= s.rows(); ++y) {
        auto want = rows.find(y);
        if (s.row(y) != (want == rows.end() ? "" : want->second)) {
            return false;
        }
    }
    return true;
}

std::string describe(const Rows& rows) {
    std::string out = "expected, all other rows blank:\n";
    for (const auto& [y, text] : rows) {
        out += std::to_string(y) + "|" + text + "\n";
    }
    return out;
}

// The finished start-up screen of a terminal with the named rows at
// rule_row and its message row below it, title centred by `title_blanks`.
Rows start_up_rows(int cols, int title_blanks, int rule_row) {
    return {{1, spaces(title_blanks) + title},
            {3, spaces(9) + move_line},
            {4, spaces(9) + right_line},
            {5, spaces(9) + left_line},
            {18, spaces(9) + esc_line},
            {rule_row, std::string(static_cast<std::size_t>(cols), '-')},
            {rule_row + 1, waiting_message}};
}

boardsim::Options ready_board() {
    boardsim::Options b;
    b.boot_ms = 20;
    return b;
}

HostOptions terminal(unsigned short rows, unsigned short cols) {
    HostOptions o;
    o.rows = rows;
    o.cols = cols;
    return o;
}

// ---- The finished start-up screen, by terminal size -------------------------

struct ScreenCase {
    const char* name;
    unsigned short rows, cols;
    std::vector<std::string> args;
    Rows shown;
};

std::ostream& operator<<(std::ostream& out, const ScreenCase& c) {
    return out << c.name;
}

class StartupScreen : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(StartupScreen, IsDrawnAfterTheReadyByteAndNothingGoesToTheBoard) {
    const ScreenCase& c = GetParam();
    HostOptions o = terminal(c.rows, c.cols);
    o.args = c.args;
    Rig rig(ready_board(), o);
    ASSERT_NE(rig.board, nullptr);

    // The stream: the waiting line, and after the ready byte the first screen
    // by the measured size.
    std::string expected = waiting_line() + first_screen(measured(c.rows, c.cols));
    ASSERT_TRUE(stream_begins_with(rig.host, expected));

    ASSERT_TRUE(rig.host.wait_screen([&](const harness::Screen& s) {
        return screen_is(s, c.shown);
    })) << describe(c.shown);

    // The host writes nothing to the board before a key asks for it.
    ASSERT_TRUE(idle_passes(rig.host, expected.size()));
    boardsim::Status s = boardsim::status(rig.board);
    EXPECT_EQ(s.opens, 1u);
    EXPECT_EQ(s.readies, 1u);
    EXPECT_TRUE(s.received.empty()) << visible(s.received);
    EXPECT_TRUE(rig.host.running());
}

// The menu's rows are fixed; only the named rows follow the height. On 22
// rows the rule row is 18, where the menu then writes its Esc line; on 21 the
// Esc line stands on the message row and gives way to the waiting message; on
// 20 it stands on the prompt row.
INSTANTIATE_TEST_SUITE_P(
    Sizes, StartupScreen,
    ::testing::Values(ScreenCase{"Rows24Cols80", 24, 80, {}, start_up_rows(80, 27, 20)},
                      ScreenCase{"Rows24Cols80OddArguments",
                                 24,
                                 80,
                                 {"--help", "-x", "", "ttyACM1", "/dev/null", "%s%n%d", "\x1b[2J",
                                  "40", "100"},
                                 start_up_rows(80, 27, 20)},
                      ScreenCase{"Rows40Cols100", 40, 100, {}, start_up_rows(100, 37, 36)},
                      ScreenCase{"Rows24Cols1000", 24, 1000, {}, start_up_rows(1000, 487, 20)},
                      ScreenCase{"Rows22EscLineOverTheRuleRow",
                                 22,
                                 80,
                                 {},
                                 {{1, spaces(27) + title},
                                  {3, spaces(9) + move_line},
                                  {4, spaces(9) + right_line},
                                  {5, spaces(9) + left_line},
                                  {18, spaces(9) + esc_line},
                                  {19, waiting_message}}},
                      ScreenCase{"Rows21WaitingMessageOverTheEscLine",
                                 21,
                                 80,
                                 {},
                                 {{1, spaces(27) + title},
                                  {3, spaces(9) + move_line},
                                  {4, spaces(9) + right_line},
                                  {5, spaces(9) + left_line},
                                  {17, std::string(80, '-')},
                                  {18, waiting_message}}},
                      ScreenCase{"Rows20EscLineOnThePromptRow",
                                 20,
                                 80,
                                 {},
                                 {{1, spaces(27) + title},
                                  {3, spaces(9) + move_line},
                                  {4, spaces(9) + right_line},
                                  {5, spaces(9) + left_line},
                                  {16, std::string(80, '-')},
                                  {17, waiting_message},
                                  {18, spaces(9) + esc_line}}}),
    case_name<ScreenCase>);

TEST(Startup, On20RowsTheExitPromptReplacesTheEscLine) {
    Rig rig(ready_board(), terminal(20, 80));
    ASSERT_NE(rig.board, nullptr);
    ASSERT_TRUE(rig.host.wait_row(18, esc_line));
    ASSERT_TRUE(rig.host.wait_row(17, waiting_message));
    ASSERT_TRUE(rig.host.send(harness::keys::esc));
    ASSERT_TRUE(rig.host.wait_screen([](const harness::Screen& s) {
        return s.row(18) == texts::prompt;
    })) << "the prompt row is blanked before the prompt";
    ASSERT_TRUE(rig.host.send("y"));
    auto ended = rig.host.wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->code, 0);
}

// ---- Waiting for the ready byte ---------------------------------------------

TEST(Startup, NoiseBeforeTheReadyByteIsDroppedAndTheWaitingLineStaysUntilIt) {
    boardsim::Options b;
    b.boot_ms = 3000; // long enough to look at the screen while the board boots
    b.noise = {0, 0, 'r', 0x1b, '[', 'C', 0xff, '\n', 'x', 0, 'm'};
    b.noise_random = 500;
    Rig rig(b, terminal(24, 80));
    ASSERT_NE(rig.board, nullptr);

    // While the board boots: the waiting line, and nothing blanked.
    ASSERT_TRUE(rig.host.wait_row(3, texts::waiting_line));
    // The row shows before its line end has come.
    ASSERT_TRUE(rig.host.wait_raw(waiting_line()));
    std::string raw_while_booting = rig.host.raw();
    std::string screen_while_booting = rig.host.dump();
    bool waiting_line_only = rig.host.wait_screen(
        [](const harness::Screen& s) { return screen_is(s, {{3, texts::waiting_line}}); }, 0ms);
    boardsim::Status booting = boardsim::status(rig.board);
    // What was seen above was seen before this status was taken.
    ASSERT_EQ(booting.readies, 0u) << "the board ended its boot before the screen was read";
    ASSERT_TRUE(booting.sent.empty()) << visible(booting.sent);
    EXPECT_EQ(raw_while_booting, waiting_line()) << visible(raw_while_booting);
    EXPECT_TRUE(waiting_line_only) << screen_while_booting;

    // Then the noise and "X": the first screen, as if no noise had come.
    ASSERT_TRUE(boardsim::wait_for(
        rig.board, [](const boardsim::Status& s) { return s.readies >= 1; }, harness::patience));
    std::string expected = waiting_line() + first_screen(measured(24, 80));
    ASSERT_TRUE(stream_begins_with(rig.host, expected));
    ASSERT_TRUE(rig.host.wait_screen(
        [](const harness::Screen& s) { return screen_is(s, start_up_rows(80, 27, 20)); }));

    ASSERT_TRUE(idle_passes(rig.host, expected.size()));
    boardsim::Status s = boardsim::status(rig.board);
    ASSERT_EQ(s.sent.size(), b.noise.size() + b.noise_random + 1);
    EXPECT_TRUE(std::equal(b.noise.begin(), b.noise.end(), s.sent.begin()));
    EXPECT_EQ(s.sent.back(), 'X');
    EXPECT_EQ(std::count(s.sent.begin(), s.sent.end(), 'X'), 1);
    EXPECT_TRUE(s.received.empty()) << visible(s.received);
}

// ---- No device at start ------------------------------------------------------

struct NoDeviceCase {
    const char* name;
    unsigned short rows, cols;
    int title_blanks;
};

std::ostream& operator<<(std::ostream& out, const NoDeviceCase& c) {
    return out << c.name;
}

class NoDevice : public ::testing::TestWithParam<NoDeviceCase> {};

TEST_P(NoDevice, ReportsTheThreeFailuresOnRow26ThenFindsTheBoardPluggedLater) {
    const NoDeviceCase& c = GetParam();
    Rig rig;
    ASSERT_TRUE(rig.start(terminal(c.rows, c.cols)));

    // Row 26 of the default geometry, 80 wide whatever the terminal's size,
    // the three failures in order, then the waiting line; then nothing.
    std::string before = all_set_up_failures() + waiting_line();
    ASSERT_TRUE(rig.host.wait_raw(texts::waiting_line + crlf));
    EXPECT_EQ(rig.host.raw(), before) << visible(rig.host.raw());
    if (c.rows >= 28) {
        // Row 26 is on this screen: the last failure stays in view, and the
        // waiting line two rows below it.
        Rows shown{{26, harness::texts::error_line(set_up_failures[2])}, {28, texts::waiting_line}};
        EXPECT_TRUE(rig.host.wait_screen([&](const harness::Screen& s) {
            return screen_is(s, shown);
        })) << describe(shown);
    }

    ASSERT_TRUE(rig.plug(ready_board()));
    ASSERT_TRUE(stream_begins_with(rig.host, before + first_screen(measured(c.rows, c.cols))));
    Rows shown = start_up_rows(c.cols, c.title_blanks, c.rows - 4);
    ASSERT_TRUE(rig.host.wait_screen([&](const harness::Screen& s) { return screen_is(s, shown); }))
        << describe(shown);
    boardsim::Status s = boardsim::status(rig.board);
    EXPECT_EQ(s.opens, 1u);
    EXPECT_TRUE(s.host_open);
    EXPECT_EQ(s.readies, 1u);
    EXPECT_TRUE(s.received.empty()) << visible(s.received);
}

INSTANTIATE_TEST_SUITE_P(Sizes, NoDevice,
                         ::testing::Values(NoDeviceCase{"Rows24Cols80", 24, 80, 27},
                                           NoDeviceCase{"Rows30Cols100", 30, 100, 37}),
                         case_name<NoDeviceCase>);

// ---- Terminals the program cannot or can hardly draw on -----------------------

TEST(Startup, WithoutTheTerminalsSizeTheDefaultGeometryStays) {
    // stdout a pipe: the window size cannot be read there. The pipe is fully
    // buffered, so the output comes in blocks; the idle loop keeps filling
    // them.
    HostOptions o;
    o.stdout_tty = false;
    Rig rig(ready_board(), o);
    ASSERT_NE(rig.board, nullptr);
    std::string expected =
        waiting_line(lf) + "Can't get size of terminal window" + first_screen(default_geometry, lf);
    ASSERT_TRUE(stream_begins_with(rig.host, expected));

    // Spelled out: the message with no line feed, rows 1 to 24 blanked 80
    // wide, the rule row on row 23, the message row on row 24.
    std::string blank_screen;
    for (int y = 1; y <= 24; ++y) {
        blank_screen += spaces(80) + lf;
    }
    std::string raw = rig.host.raw();
    EXPECT_NE(raw.find(texts::waiting_line + lf +
                       "Can't get size of terminal window\x1b[1d\x1b[1G" + blank_screen +
                       "\x1b[23d\x1b[1G" + std::string(80, '-') + "\x1b[1d\x1b[1G"),
              std::string::npos);
    EXPECT_NE(
        raw.find("\x1b[24d\x1b[1G" + spaces(80) + lf + "\x1b[24d\x1b[1G" + waiting_message + lf),
        std::string::npos);
    EXPECT_TRUE(rig.host.running());
    EXPECT_TRUE(boardsim::status(rig.board).received.empty());
}

TEST(Startup, ATerminalOfNoSizeIsTakenAtItsWord) {
    // 0 rows, 0 columns: MaxRows 0, MaxCols 0, MessageY -3. The emulated
    // screen is 24 x 80; only the stream tells.
    Rig rig(ready_board(), terminal(0, 0));
    ASSERT_NE(rig.board, nullptr);
    const std::string expected =
        waiting_line() +
        "\x1b[0d\x1b[1G\r\n\r\n"                      // rows 0 to 1 blanked: bare line feeds
        "\x1b[-4d\x1b[1G"                             // the rule row, row -4: no "-" at all
        "\x1b[-5d\x1b[1G\r\n\r\n\r\n\r\n\r\n\r\n\r\n" // the menu blanks rows -5 to 1
        "\x1b[1d\x1b[1G\r\n\x1b[1d\x1b[1G*** Main menu plotter ***\r\n"
        "\x1b[3d\x1b[1G\r\n\x1b[3d\x1b[10G" +
        move_line +
        "\r\n"
        "\x1b[4d\x1b[1G\r\n\x1b[4d\x1b[10GCursor right - move motor clockwise\r\n"
        "\x1b[5d\x1b[1G\r\n\x1b[5d\x1b[10GCursor left  - move motor counterclockwise\r\n"
        "\x1b[18d\x1b[1G\r\n\x1b[18d\x1b[10GEsc          - leave program\r\n"
        "\x1b[-3d\x1b[1G\r\n\x1b[-3d\x1b[1GWaiting for key press.\r\n";
    ASSERT_TRUE(stream_begins_with(rig.host, expected));

    // The program still runs: Esc opens the prompt, y ends it.
    ASSERT_TRUE(idle_passes(rig.host, expected.size()));
    std::size_t sent_at = rig.host.raw_size();
    ASSERT_TRUE(rig.host.send(harness::keys::esc));
    ASSERT_TRUE(rig.host.wait_raw("\x1b[-2d\x1b[1GExit program (y/n)?\r\n", sent_at));
    ASSERT_TRUE(rig.host.send("y"));
    auto ended = rig.host.wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->code, 0);
    EXPECT_TRUE(boardsim::status(rig.board).received.empty());
}

TEST(Startup, AScreenOf65535ColumnsIsDrawnWhole) {
    // Few rows, and an emulated screen of ordinary size: the stream tells.
    HostOptions o = terminal(5, 65535);
    o.screen_rows = 5;
    o.screen_cols = 80;
    Rig rig(ready_board(), o);
    ASSERT_NE(rig.board, nullptr);
    std::string expected = waiting_line() + first_screen(measured(5, 65535));
    ASSERT_TRUE(stream_begins_with(rig.host, expected));
    // The title centred: 32755 blanks before it.
    EXPECT_NE(rig.host.raw().find(at(1, 1) + std::string(32755, ' ') + title + crlf),
              std::string::npos);
    ASSERT_TRUE(idle_passes(rig.host, expected.size()));
    EXPECT_TRUE(rig.host.running());
}

// ---- No CPU burnt while waiting for "X" ---------------------------------------

struct IdleCase {
    const char* name;
    bool device; // a board that sends noise but never "X"; else no device at all
};

std::ostream& operator<<(std::ostream& out, const IdleCase& c) {
    return out << c.name;
}

class WaitForReady : public ::testing::TestWithParam<IdleCase> {};

TEST_P(WaitForReady, SleepsThenDrawsTheScreenWhenAReadyBoardComes) {
    const IdleCase& c = GetParam();
    Rig rig;
    // The silent board sends its noise, which must not end the wait either.
    boardsim::Options silent;
    silent.send_ready = false;
    silent.noise = {0, 'r', 'x', 0x1b, 0, 'R'};
    silent.noise_random = 200;
    if (c.device) {
        ASSERT_TRUE(rig.plug(silent));
    }
    ASSERT_TRUE(rig.start(terminal(24, 80)));
    std::string before = (c.device ? "" : all_set_up_failures()) + waiting_line();
    ASSERT_TRUE(rig.host.wait_raw(texts::waiting_line + crlf));
    if (c.device) {
        std::size_t noise = silent.noise.size() + silent.noise_random;
        ASSERT_TRUE(boardsim::wait_for(
            rig.board, [&](const boardsim::Status& s) { return s.sent.size() == noise; },
            harness::patience));
    }

    // Three seconds of waiting, measured: a spin would use them all. They
    // take in the program's first reset pulse, 2.5 s after the open, which a
    // pty (no modem lines) refuses: it must neither write nor wake it up.
    double cpu_before = rig.host.cpu_seconds();
    auto wall_before = Clock::now();
    EXPECT_FALSE(rig.host.wait_screen([](const harness::Screen&) { return false; }, 3000ms));
    double cpu_used = rig.host.cpu_seconds() - cpu_before;
    auto wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    ASSERT_GE(cpu_before, 0.0);
    ASSERT_GE(wall, 2.9) << "the output ended during the wait";
    ASSERT_TRUE(rig.host.running());
    EXPECT_LT(cpu_used, 0.2) << "CPU seconds used in " << wall << " s of waiting";
    EXPECT_EQ(rig.host.raw(), before) << "written during the wait: " << visible(rig.host.raw());

    // A ready board now (replacing the silent one, which hangs up): the host
    // finds it and draws the first screen.
    ASSERT_TRUE(rig.plug(ready_board()));
    ASSERT_TRUE(stream_begins_with(rig.host, before + first_screen(measured(24, 80))));
    ASSERT_TRUE(rig.host.wait_screen(
        [](const harness::Screen& s) { return screen_is(s, start_up_rows(80, 27, 20)); }));
    EXPECT_EQ(boardsim::status(rig.board).opens, 1u);
}

INSTANTIATE_TEST_SUITE_P(Boards, WaitForReady,
                         ::testing::Values(IdleCase{"BoardSendsNoiseButNoReadyByte", true},
                                           IdleCase{"NoDevice", false}),
                         case_name<IdleCase>);

} // namespace
