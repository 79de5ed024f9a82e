// The whole program as the operator meets it: commands-host-sim on a
// pseudo-terminal of 24 x 80 (unless a test says otherwise) against the
// simulated board, keys typed as the terminal sends them. What counts is what
// the screen shows and what goes on the wire.
//
// How the tests wait without racing the program:
//  - a key is sent as one write and acted on by the poll that captures it, once
//    0.1 s pass without another byte; a test waits for its effect (a byte on
//    the wire, the menu's value, the prompt);
//  - that a key did nothing is seen once the idle loop has written its waiting
//    message three more times after the key was sent: by then the poll that
//    took the key and whatever it started are over;
//  - at the exit prompt no message comes; there a test waits until the program
//    has read the bytes sent (its read count in /proc) and sleeps in its next
//    read of the keyboard; whatever it did about those bytes it did before that
//    read, so its write count shows whether it wrote anything.
#include "harness/expect.hpp"
#include "harness/harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using harness::PrintTo;
using namespace std::chrono_literals;
using harness::eventually;
using harness::goto_xy;
using harness::HostOptions;
using harness::patience;
using harness::reading_keys;
using harness::visible;
using harness::texts::move_line;
using Bytes = std::vector<unsigned char>;

namespace rows = harness::rows;

// The program's texts; the waiting message with its line feed.
const std::string Waiting = harness::texts::waiting_message + "\r\n";
const std::string& Prompt = harness::texts::prompt;
const std::string& Title = harness::texts::title;

// `count` copies of `code`.
Bytes repeated(unsigned char code, long count) {
    return Bytes(static_cast<std::size_t>(count), code);
}

// Bytes with the NULs they hold.
std::string with_nuls(const char* bytes, std::size_t size) {
    return std::string(bytes, size);
}

// The program's byte counts of read() and write(), from /proc/PID/io.
struct Io {
    std::int64_t rchar = -1;
    std::int64_t wchar = -1;
};

std::optional<Io> io_of(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/io");
    Io io;
    std::string name;
    long value = 0;
    while (file >> name >> value) {
        if (name == "rchar:") {
            io.rchar = value;
        } else if (name == "wchar:") {
            io.wchar = value;
        }
    }
    if (io.rchar < 0 || io.wchar < 0) {
        return std::nullopt;
    }
    return io;
}

// The rows of every cursor sequence in `bytes`, in order.
std::vector<int> rows_addressed(const std::string& bytes) {
    std::vector<int> rows;
    for (std::size_t at = bytes.find("\x1b["); at != std::string::npos;
         at = bytes.find("\x1b[", at + 2)) {
        std::size_t end = bytes.find_first_not_of("-0123456789", at + 2);
        if (end != std::string::npos && end > at + 2 && bytes[end] == 'd') {
            rows.push_back(std::stoi(bytes.substr(at + 2, end - at - 2)));
        }
    }
    return rows;
}

class Control : public ::testing::Test {
  protected:
    // Plugs a board, starts the host and waits for the first screen and the
    // first pass of the control loop.
    void start(const boardsim::Options& board = {}, HostOptions host = {}) {
        ASSERT_TRUE(rig.plug(board));
        ASSERT_TRUE(rig.start(std::move(host)));
        ASSERT_TRUE(shows(3, move_line(1)));
        ASSERT_TRUE(rig.host.wait_raw(Waiting));
    }

    // Waits until row y reads exactly `text`.
    bool shows(int y, const std::string& text, harness::Patience p = patience) {
        return rig.host.wait_screen([&](const harness::Screen& s) { return s.row(y) == text; }, p);
    }

    // Rows 1 to the rule row: the menu and everything the loop leaves alone.
    std::vector<std::string> top_rows() {
        return harness::top_rows(rig.host);
    }

    // Waits until the loop has written its waiting message `passes` times at
    // or after offset `from` of the output.
    bool settle(std::size_t from, int passes = 3) {
        for (int i = 0; i < passes; ++i) {
            if (!rig.host.wait_raw(Waiting, from, patience, &from)) {
                return false;
            }
            from += Waiting.size();
        }
        return true;
    }

    // Types m and waits until the menu shows `length` and its redraw is over:
    // the second waiting message after the key follows the redraw, whichever
    // pass took the key.
    void advance_to(long length) {
        std::size_t at = rig.host.raw_size();
        ASSERT_TRUE(harness::press(rig.host, "m"));
        ASSERT_TRUE(shows(3, move_line(length))) << rig.host.dump();
        ASSERT_TRUE(settle(at, 2));
    }

    // Types m until the menu shows `length`, a value of the cycle, each press
    // once the last one's redraw is over.
    void advance_through(long length) {
        long now = 1;
        for (std::size_t press = 0; now != length && press < std::size(harness::move_lengths);
             ++press) {
            now = harness::next_length(now);
            advance_to(now);
        }
    }

    // Types `key` and waits until the board has answered `answered` commands
    // in all and the loop has run three passes since the key.
    void move(std::string_view key, long answered) {
        std::size_t at = rig.host.raw_size();
        ASSERT_TRUE(rig.host.send(key));
        ASSERT_TRUE(boardsim::wait_answered(rig.board, answered, patience));
        ASSERT_TRUE(settle(at));
    }

    // Presses Esc and waits until the prompt stands and the program waits in
    // its read of the answer.
    void open_prompt() {
        ASSERT_TRUE(rig.host.send(harness::keys::esc));
        ASSERT_TRUE(shows(rows::prompt, Prompt));
        ASSERT_TRUE(eventually([&] { return reading_keys(rig.host.pid()); }));
    }

    // Types `bytes` at the prompt and waits until the program has read them
    // all and sleeps in its next read.
    void take(const std::string& bytes) {
        std::optional<Io> before = io_of(rig.host.pid());
        ASSERT_TRUE(before);
        ASSERT_TRUE(rig.host.send(bytes));
        auto target = before->rchar + static_cast<long>(bytes.size());
        ASSERT_TRUE(eventually([&] {
            std::optional<Io> now = io_of(rig.host.pid());
            return now && now->rchar >= target;
        })) << "the program did not read "
            << visible(bytes);
        ASSERT_TRUE(eventually([&] { return reading_keys(rig.host.pid()); }))
            << "no read of the keyboard after " << visible(bytes);
    }

    boardsim::Status status() {
        return boardsim::status(rig.board);
    }

    harness::Rig rig;
};

// --- One key poll: the bytes of one write and what they do -------------------

struct KeyCase {
    const char* name;
    std::string bytes;   // sent in one write
    Bytes wire;          // step commands that follow
    long length = 1;     // move length shown afterwards
    bool prompt = false; // the exit prompt opens
};

class OnePoll : public Control, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(OnePoll, BytesOfOnePollDoWhatTheKeyTableSays) {
    const KeyCase& c = GetParam();
    if (c.prompt) {
        SKIP_UNLESS_PROC_SHOWS_PROGRAM(); // the prompt's read
    }
    boardsim::Options board;
    board.steps_per_second = 2000;
    start(board);
    // Let a few polls find no key first: later keys must still be seen.
    ASSERT_TRUE(settle(rig.host.raw_size(), 2));
    std::vector<std::string> before = top_rows();

    std::size_t sent_at = rig.host.raw_size();
    ASSERT_TRUE(rig.host.send(c.bytes));
    if (!c.wire.empty()) {
        ASSERT_TRUE(boardsim::wait_answered(rig.board, static_cast<long>(c.wire.size()), patience));
    }
    if (c.length != 1) {
        ASSERT_TRUE(shows(3, move_line(c.length)));
    }
    if (c.prompt) {
        ASSERT_TRUE(shows(rows::prompt, Prompt));
        ASSERT_TRUE(eventually([&] { return reading_keys(rig.host.pid()); }));
    } else {
        ASSERT_TRUE(settle(sent_at)) << "the control loop stopped";
        EXPECT_EQ(rig.host.row(rows::prompt).find("Exit"), std::string::npos);
    }

    boardsim::Status s = status();
    EXPECT_EQ(s.received, c.wire) << visible(s.received);
    EXPECT_EQ(s.max_outstanding, c.wire.empty() ? 0 : 1);
    std::vector<std::string> expected = before;
    expected[2] = move_line(c.length);
    EXPECT_EQ(top_rows(), expected) << rig.host.dump();
    EXPECT_TRUE(rig.host.running());
}

INSTANTIATE_TEST_SUITE_P(
    Table, OnePoll,
    ::testing::Values(KeyCase{"m", "m", {}, 8}, KeyCase{"CapitalM", "M", {}},
                      KeyCase{"Esc", "\x1b", {}, 1, true}, KeyCase{"x", "x", {}},
                      KeyCase{"CursorRight", "\x1b[C", {24}}, KeyCase{"CursorLeft", "\x1b[D", {23}},
                      KeyCase{"CursorUp", "\x1b[A", {}}, KeyCase{"CursorDown", "\x1b[B", {}},
                      KeyCase{"OtherFormRight", "\x1bOC", {}},
                      KeyCase{"OtherFormLeft", "\x1bOD", {}}, KeyCase{"mTwice", "mm", {}},
                      KeyCase{"CursorRightThenM", "\x1b[Cm", {}}, KeyCase{"EscThenX", "\x1bx", {}},
                      KeyCase{"HeldCursorRight", "\x1b[C\x1b[C", {}},
                      KeyCase{"CursorLeftWithTwoNuls", with_nuls("\x1b[D\0\0", 5), {23}},
                      KeyCase{"CursorRightWithOneNul", with_nuls("\x1b[C\0", 4), {24}},
                      KeyCase{"CursorLeftWithThreeNuls", with_nuls("\x1b[D\0\0\0", 6), {}},
                      KeyCase{"Enter", "\r", {}}),
    [](const ::testing::TestParamInfo<KeyCase>& param) { return std::string(param.param.name); });

// --- Moves: the step commands of each move length, both directions ------------

struct StepCase {
    long length;
    unsigned char clockwise, counterclockwise;
    long commands; // per move
    double steps_per_second;
};

// The case by its name in failure messages.
void PrintTo(const StepCase& c, std::ostream* out) {
    *out << "length " << c.length;
}

class Steps : public Control, public ::testing::WithParamInterface<StepCase> {};

TEST_P(Steps, EachMoveLengthSendsItsCommandsOneAtATime) {
    const StepCase& c = GetParam();
    boardsim::Options board;
    board.steps_per_second = c.steps_per_second;
    start(board);
    advance_through(c.length);

    ASSERT_NO_FATAL_FAILURE(move(harness::keys::right, c.commands));
    boardsim::Status s = status();
    EXPECT_EQ(s.received, repeated(c.clockwise, c.commands)) << visible(s.received);
    EXPECT_EQ(s.position, c.length);
    EXPECT_EQ(s.max_outstanding, 1) << "a command was written before the last one's 'r'";

    ASSERT_NO_FATAL_FAILURE(move(harness::keys::left, 2 * c.commands));
    s = status();
    Bytes both = repeated(c.clockwise, c.commands);
    Bytes back = repeated(c.counterclockwise, c.commands);
    both.insert(both.end(), back.begin(), back.end());
    EXPECT_EQ(s.received, both) << visible(s.received);
    EXPECT_EQ(s.position, 0) << "the two moves did not add up";
    EXPECT_EQ(s.max_outstanding, 1);
    EXPECT_EQ(s.unexpected, 0);
    EXPECT_EQ(rig.host.row(3), move_line(c.length)) << "a move changed the move length";
}

INSTANTIATE_TEST_SUITE_P(
    Cycle, Steps,
    ::testing::Values(StepCase{1, 24, 23, 1, 2000}, StepCase{8, 24, 23, 8, 2000},
                      StepCase{16, 24, 23, 16, 2000}, StepCase{100, 16, 15, 1, 20000},
                      StepCase{1000, 18, 17, 1, 20000}, StepCase{1200, 20, 19, 1, 20000},
                      StepCase{10000, 22, 21, 1, 20000}),
    [](const ::testing::TestParamInfo<StepCase>& param) {
        return "Length" + std::to_string(param.param.length);
    });

// --- The move length: seven presses, and what the redraw leaves alone ----------

TEST_F(Control, SevenPressesOfMWalkTheCycleAndLeaveTheRowsBelowTheMenu) {
    // The board goes after one command, so that the next move leaves a
    // failure on the error row for the redraws to keep.
    boardsim::Options board;
    board.vanish_after = 1;
    start(board);
    ASSERT_TRUE(rig.host.send(harness::keys::right));
    ASSERT_TRUE(boardsim::wait_vanished(rig.board, patience));
    ASSERT_TRUE(rig.host.send(harness::keys::right));
    const std::string error = harness::texts::error_line(harness::texts::write_failed);
    ASSERT_TRUE(shows(rows::error, error)) << rig.host.dump();
    EXPECT_EQ(status().received, Bytes{24});

    const std::string rule(80, '-');
    long length = 1;
    for (std::size_t press = 0; press < std::size(harness::move_lengths); ++press) {
        length = harness::next_length(length);
        SCOPED_TRACE("move length " + std::to_string(length));
        std::size_t at = rig.host.raw_size();
        ASSERT_TRUE(harness::press(rig.host, "m"));
        ASSERT_TRUE(shows(3, move_line(length))) << rig.host.dump();
        ASSERT_TRUE(settle(at));
        EXPECT_EQ(rig.host.row(3), move_line(length)) << "one value per press";
        EXPECT_EQ(rig.host.row(1), std::string(27, ' ') + Title);
        EXPECT_EQ(rig.host.row(18), std::string(9, ' ') + harness::texts::esc_line);
        EXPECT_EQ(rig.host.row(rows::rule), rule);
        EXPECT_EQ(rig.host.row(rows::error), error);
        EXPECT_EQ(rig.host.row(rows::prompt), "");
        // Nothing but the menu's rows and the message row was addressed.
        for (int row : rows_addressed(rig.host.raw().substr(at))) {
            EXPECT_TRUE((row >= 1 && row <= rows::rule - 1) || row == rows::message)
                << "row " << row;
        }
    }
    EXPECT_EQ(status().received, Bytes{24});
}

// --- Keys typed while a move runs wait for the next poll -----------------------

struct TypedCase {
    const char* name;
    std::vector<std::string> writes; // typed while the move runs, one write each
    long length;                     // move length afterwards
    Bytes wire;                      // every command of the run
};

class TypedDuringMove : public Control, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(TypedDuringMove, KeysWaitAndAreTakenByTheNextPoll) {
    const TypedCase& c = GetParam();
    boardsim::Options board;
    board.steps_per_second = 0.5; // a 1-step command takes 2 s
    start(board);
    ASSERT_TRUE(rig.host.send(harness::keys::right));
    ASSERT_TRUE(boardsim::wait_received(rig.board, 1, patience));
    for (const std::string& keys : c.writes) {
        ASSERT_TRUE(rig.host.send(keys));
    }
    ASSERT_EQ(status().answered, 0) << "the keys came too late to be typed during the move";

    if (c.length != 1) {
        ASSERT_TRUE(shows(3, move_line(c.length), 30s));
        EXPECT_EQ(status().answered, 1) << "a key was taken before the move ended";
    }
    ASSERT_TRUE(boardsim::wait_answered(rig.board, static_cast<long>(c.wire.size()), 30s));
    ASSERT_TRUE(settle(rig.host.raw_size()));
    boardsim::Status s = status();
    EXPECT_EQ(s.received, c.wire) << visible(s.received);
    EXPECT_EQ(s.max_outstanding, 1);
    EXPECT_EQ(rig.host.row(3), move_line(c.length));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TypedDuringMove,
    ::testing::Values(
        TypedCase{"m", {"m"}, 8, {24}}, TypedCase{"mThenM", {"m", "m"}, 1, {24}},
        TypedCase{"CursorLeft", {"\x1b[D"}, 1, {24, 23}},
        TypedCase{"CursorLeftThenM", {"\x1b[D", "m"}, 1, {24}},
        // A held key: its repeats pile up behind the
        // move of its first press and run together.
        TypedCase{"HeldCursorRight", {"\x1b[C", "\x1b[C", "\x1b[C", "\x1b[C", "\x1b[C"}, 1, {24}}),
    [](const ::testing::TestParamInfo<TypedCase>& param) { return std::string(param.param.name); });

// --- The exit prompt ------------------------------------------------------------

struct PromptCase {
    const char* name;
    std::vector<std::string> ignored; // typed at the prompt, one write each
    char answer;                      // 'y' or 'n'
};

class ExitPrompt : public Control, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(ExitPrompt, IgnoresEveryByteButYAndN) {
    SKIP_UNLESS_PROC_SHOWS_PROGRAM(); // its reads of the answer
    const PromptCase& c = GetParam();
    start();
    advance_to(8);
    open_prompt();
    std::size_t prompt_end = 0;
    ASSERT_TRUE(rig.host.wait_raw(Prompt + "\r\n", 0, patience, &prompt_end));
    prompt_end += Prompt.size() + 2;
    std::optional<Io> at_prompt = io_of(rig.host.pid());
    ASSERT_TRUE(at_prompt);

    for (const std::string& bytes : c.ignored) {
        take(bytes);
        if (HasFatalFailure()) {
            return;
        }
        std::optional<Io> now = io_of(rig.host.pid());
        ASSERT_TRUE(now);
        EXPECT_EQ(now->wchar, at_prompt->wchar) << "the program wrote after " << visible(bytes);
        EXPECT_EQ(rig.host.row(rows::prompt), Prompt);
    }

    if (c.answer == 'y') {
        ASSERT_TRUE(rig.host.send("y"));
        auto ended = rig.host.wait_exit();
        ASSERT_TRUE(ended) << "y did not end the program";
        EXPECT_TRUE(ended->exited);
        EXPECT_EQ(ended->code, 0);
        EXPECT_EQ(rig.host.raw().substr(prompt_end), "") << "written after the prompt";
        EXPECT_EQ(rig.host.row(rows::prompt), Prompt) << "the prompt stays on the screen";
        EXPECT_EQ(rig.host.row(3), move_line(8));
    } else {
        std::size_t at = rig.host.raw_size();
        ASSERT_TRUE(rig.host.send("n"));
        ASSERT_TRUE(rig.host.wait_raw(Waiting, at));
        std::string blank(80, ' ');
        std::string expected = goto_xy(1, rows::prompt) + blank + "\r\n" +
                               goto_xy(1, rows::message) + blank + "\r\n" +
                               goto_xy(1, rows::message) + Waiting;
        EXPECT_EQ(visible(rig.host.raw().substr(prompt_end, expected.size())), visible(expected))
            << "n blanks the prompt row, then the next pass begins";
        EXPECT_EQ(rig.host.row(rows::prompt), "");
        EXPECT_EQ(rig.host.row(3), move_line(8)) << "the move length is kept";
        advance_to(16); // the loop takes keys again
    }
    EXPECT_TRUE(status().received.empty()) << visible(status().received);
}

INSTANTIATE_TEST_SUITE_P(Table, ExitPrompt,
                         ::testing::Values(PromptCase{"EscY", {}, 'y'}, PromptCase{"EscN", {}, 'n'},
                                           PromptCase{"EscXCapitalNN", {"x", "N"}, 'n'},
                                           PromptCase{"EscCapitalYCapitalNY", {"Y", "N"}, 'y'},
                                           PromptCase{"EscCursorLeftY", {"\x1b[D"}, 'y'},
                                           PromptCase{"EscCursorLeftN", {"\x1b[D"}, 'n'},
                                           PromptCase{"EscEscY", {"\x1b"}, 'y'},
                                           PromptCase{"EscEscMN", {"\x1b", "m"}, 'n'}),
                         [](const ::testing::TestParamInfo<PromptCase>& param) {
                             return std::string(param.param.name);
                         });

// --- A wide terminal -------------------------------------------------------------

TEST_F(Control, ThousandColumnsCentreTheTitleAndMove) {
    HostOptions host;
    host.cols = 1000;
    start({}, host);
    EXPECT_EQ(rig.host.row(1), std::string(487, ' ') + Title);
    EXPECT_TRUE(rig.host.wait_raw(goto_xy(1, 1) + std::string(487, ' ') + Title + "\r\n"));
    EXPECT_EQ(rig.host.row(rows::rule), std::string(1000, '-'));
    EXPECT_EQ(rig.host.row(4), std::string(9, ' ') + harness::texts::right_line);

    ASSERT_NO_FATAL_FAILURE(move(harness::keys::right, 1));
    EXPECT_EQ(status().received, Bytes{24});
    EXPECT_EQ(status().position, 1);
    advance_to(8);
    EXPECT_EQ(rig.host.row(1), std::string(487, ' ') + Title) << "the redraw centres it again";
}

} // namespace
