// Faults of the terminal and the keyboard, end to end: random bytes typed at
// random moments, input that ends in each state, and terminals of no size, of
// one cell and of 65535 columns. (Fatal signals in each state:
// terminal_modes_e2e_test.cpp.)
//
// Whatever is typed, only Cursor left, Cursor right, m and Esc act, at most
// one per key poll; the board never gets anything but step commands; the
// terminal's modes are as they were before the start whenever the program
// ends; and the program never crashes or floods the screen.
#include "harness/expect.hpp"
#include "harness/harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using harness::PrintTo;
using namespace harness::prelude;
using harness::texts::move_line;
using harness::texts::move_text;
using harness::texts::prompt;
using harness::texts::title;
using harness::texts::waiting_message;

using harness::next_length;
using harness::wire_clean;
using Bytes = std::vector<unsigned char>;

// ---- A model of the key poll, from the key table -------------------------------

enum class Act { None, Left, Right, M, Esc };

// What one poll of `bytes` does: the record keeps the last five bytes, each
// in the slot of its position modulo 5, and a single byte as the hit.
Act recognise(const std::string& bytes) {
    int code[5] = {0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        code[i % 5] = static_cast<unsigned char>(bytes[i]);
    }
    int hit = bytes.size() == 1 ? code[0] : 0;
    auto holds = [&](int third) {
        return code[0] == 27 && code[1] == 91 && code[2] == third && code[3] == 0 && code[4] == 0;
    };
    if (holds(68))
        return Act::Left;
    if (holds(67))
        return Act::Right;
    if (hit == 109)
        return Act::M;
    if (hit == 27)
        return Act::Esc;
    return Act::None;
}

// The step commands of a move of `steps` (a value of the cycle).
std::vector<unsigned char> plan(long steps, bool clockwise) {
    unsigned char ccw = steps == 100     ? 15
                        : steps == 1000  ? 17
                        : steps == 1200  ? 19
                        : steps == 10000 ? 21
                                         : 23;
    auto code = static_cast<unsigned char>(ccw + (clockwise ? 1 : 0));
    std::size_t n = steps < 100 ? static_cast<std::size_t>(steps) : 1;
    return std::vector<unsigned char>(n, code);
}

// Bytes that the terminal itself acts on in its line discipline and that a
// random stream therefore leaves out: Ctrl-C, Ctrl-\ and Ctrl-Z (signals),
// Ctrl-Q and Ctrl-S (flow control), Ctrl-D, Ctrl-R, Ctrl-U, Ctrl-V, Ctrl-W
// and DEL (line editing between reads); and y, which would end the program
// at the prompt (y comes only as a key of its own, which a poll ignores).
bool typable(unsigned char b) {
    static const unsigned char left_out[] = {3,    4,    0x11, 0x12, 0x13, 0x15,
                                             0x16, 0x17, 0x1a, 0x1c, 0x7f, 'y'};
    return std::find(std::begin(left_out), std::end(left_out), b) == std::end(left_out);
}

// A seeded stream of key presses and junk.
class Typist {
  public:
    explicit Typist(unsigned seed) : state_(seed) {}
    unsigned next(unsigned bound) {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<unsigned>(state_ >> 33) % bound;
    }
    // One byte, often one that the key table knows.
    unsigned char byte() {
        static const unsigned char liked[] = {27, 91, 67, 68, 109, 0, 110, 77, 79, 13};
        for (;;) {
            auto b =
                static_cast<unsigned char>(next(10) < 4 ? liked[next(sizeof liked)] : next(256));
            if (typable(b)) {
                return b;
            }
        }
    }
    // What one write to the terminal holds: one to three keys, or junk.
    std::string chunk() {
        // The keys that act come up twice as often as the others.
        static const std::string known[] = {std::string(keys::right),
                                            std::string(keys::right),
                                            std::string(keys::left),
                                            std::string(keys::left),
                                            std::string("\x1b[D\0\0", 5),
                                            "m",
                                            "m",
                                            std::string(keys::esc),
                                            std::string(keys::up),
                                            "M",
                                            "n",
                                            "\x1bOC",
                                            "\r",
                                            "y"};
        std::string out;
        unsigned shape = next(10);
        if (shape < 8) {
            unsigned pieces = shape < 6 ? 1 : 2 + next(2);
            for (unsigned i = 0; i < pieces; ++i) {
                out += known[next(sizeof known / sizeof known[0])];
            }
        } else {
            unsigned n = 1 + next(6);
            for (unsigned i = 0; i < n; ++i) {
                out += static_cast<char>(byte());
            }
        }
        return out;
    }

  private:
    unsigned long long state_;
};

// The terminal turns a carriage return into a line feed on input (ICRNL).
std::string as_read(std::string bytes) {
    std::replace(bytes.begin(), bytes.end(), '\r', '\n');
    return bytes;
}

// ---- Random keys, one key poll each, against the model ---------------------------

class RandomKeys : public ::testing::TestWithParam<unsigned> {};

TEST_P(RandomKeys, OnlyTheFourKeysActOncePerPollAsTheKeyTableSays) {
    Rig rig(boardsim::Options{});
    ASSERT_TRUE(rig.host.wait_row(rows::message, waiting_message));
    Typist typist(GetParam());

    long length = 1, position = 0;
    std::vector<unsigned char> wire;
    bool at_prompt = false;
    std::string history;            // what was typed, for the failure message
    int acted[5] = {0, 0, 0, 0, 0}; // polls by what they did, as Act

    // Waits for what one poll of `bytes` must do and checks that it did only that.
    auto poll_does = [&](const std::string& bytes, std::size_t from) -> ::testing::AssertionResult {
        Act act = recognise(bytes);
        ++acted[static_cast<int>(act)];
        if (act == Act::Esc) {
            if (!rig.host.wait_raw(prompt, from)) {
                return ::testing::AssertionFailure() << "Esc opened no prompt";
            }
            at_prompt = true;
            return ::testing::AssertionSuccess();
        }
        if (act == Act::Left || act == Act::Right) {
            std::vector<unsigned char> move = plan(length, act == Act::Right);
            wire.insert(wire.end(), move.begin(), move.end());
            position += act == Act::Right ? length : -length;
            if (!boardsim::wait_answered(rig.board, static_cast<long>(wire.size()),
                                         harness::patience)) {
                return ::testing::AssertionFailure() << "the move did not reach the board";
            }
        }
        if (act == Act::M) {
            length = next_length(length);
        }
        if (!idle_passes(rig.host, from)) {
            return ::testing::AssertionFailure() << "the program did not poll again";
        }
        if (rig.host.row(3) != move_line(length)) {
            return ::testing::AssertionFailure() << "menu: " << rig.host.row(3);
        }
        if (rig.host.raw().find(prompt, from) != std::string::npos) {
            return ::testing::AssertionFailure() << "a prompt was opened";
        }
        return ::testing::AssertionSuccess();
    };

    for (int i = 0; i < 60; ++i) {
        std::string typed = typist.chunk();
        if (at_prompt && typist.next(3) != 0) {
            typed += "n" + typist.chunk(); // leave the prompt, then one more poll
        }
        if (at_prompt) {
            // y would end the program here; the prompt ignores the rest.
            typed.erase(std::remove(typed.begin(), typed.end(), 'y'), typed.end());
            if (typed.empty()) {
                continue;
            }
        }
        history += visible(typed) + " | ";
        std::string bytes = as_read(typed);
        std::size_t from = rig.host.raw_size();
        ASSERT_TRUE(rig.host.send(typed));
        if (at_prompt) {
            // The prompt reads byte by byte and leaves on n; what follows the
            // n in the same write is the next poll's.
            std::size_t n = bytes.find('n');
            if (n == std::string::npos) {
                continue;
            }
            at_prompt = false;
            bytes = bytes.substr(n + 1);
            if (bytes.empty()) {
                ASSERT_TRUE(idle_passes(rig.host, from)) << history;
                continue;
            }
        }
        ASSERT_TRUE(poll_does(bytes, from))
            << "poll of " << visible(bytes) << "\ntyped: " << history;
        boardsim::Status s = boardsim::status(rig.board);
        ASSERT_TRUE(wire_clean(s));
        ASSERT_EQ(s.received, wire) << "typed: " << history;
        ASSERT_EQ(s.position, position);
    }
    if (at_prompt) {
        std::size_t from = rig.host.raw_size();
        ASSERT_TRUE(rig.host.send("n"));
        ASSERT_TRUE(idle_passes(rig.host, from));
    }
    EXPECT_TRUE(leave(rig.host));
    EXPECT_EQ(boardsim::status(rig.board).received, wire);
    // The stream reached every key and plenty of polls that do nothing.
    const char* names[] = {"nothing", "Cursor left", "Cursor right", "m", "Esc"};
    for (int a = 0; a < 5; ++a) {
        EXPECT_GE(acted[a], 1) << "no poll did " << names[a];
        RecordProperty(names[a], acted[a]);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomKeys, ::testing::Values(1u, 2u, 3u));

// ---- Random bytes at random moments -------------------------------------------

class RandomTimings : public ::testing::TestWithParam<unsigned> {};

TEST_P(RandomTimings, ABurstOfBytesMovesNothingButByTheFourKeysAndCrashesNothing) {
    boardsim::Options board;
    board.steps_per_second = 20000; // moves take a little while: keys come during them
    Rig rig(board);
    ASSERT_TRUE(rig.host.wait_row(rows::message, waiting_message));
    std::size_t start = rig.host.raw_size();
    Typist typist(GetParam());

    std::string sent;
    auto until = Clock::now() + 8s;
    while (Clock::now() < until) {
        std::string piece;
        unsigned n = typist.next(3) == 0 ? 1 + typist.next(8) : 1;
        for (unsigned i = 0; i < n; ++i) {
            piece += typist.next(3) == 0 ? typist.chunk() : std::string(1, char(typist.byte()));
        }
        // No y: the prompt may be open, and y would end the program.
        piece.erase(std::remove(piece.begin(), piece.end(), 'y'), piece.end());
        ASSERT_TRUE(rig.host.send(piece));
        sent += piece;
        std::this_thread::sleep_for(std::chrono::milliseconds(typist.next(250)));
        ASSERT_TRUE(rig.host.running()) << "the program ended; typed: " << visible(sent);
    }
    // Leave a prompt the burst may have opened, then come to rest.
    std::size_t from = rig.host.raw_size();
    ASSERT_TRUE(rig.host.send("n"));
    ASSERT_TRUE(idle_passes(rig.host, from));

    std::string raw = rig.host.raw();
    // Every change of the move length is one step of its cycle, one per m typed at most.
    long length = 1;
    std::size_t changes = 0;
    const std::string marker = "current value = ";
    for (std::size_t at = raw.find(marker, start); at != std::string::npos;
         at = raw.find(marker, at + 1)) {
        long shown = std::stol(raw.substr(at + marker.size(), 6));
        EXPECT_EQ(shown, next_length(length)) << "the move length jumped from " << length;
        length = shown;
        ++changes;
    }
    EXPECT_LE(changes, static_cast<std::size_t>(std::count(sent.begin(), sent.end(), 'm')));
    EXPECT_LE(occurrences(raw, prompt, start),
              static_cast<std::size_t>(std::count(sent.begin(), sent.end(), '\x1b')));
    boardsim::Status s = boardsim::status(rig.board);
    EXPECT_TRUE(wire_clean(s));
    std::size_t cursor_keys =
        occurrences(sent, std::string(keys::right)) + occurrences(sent, std::string(keys::left));
    EXPECT_LE(s.received.size(), 16 * cursor_keys) << "more commands than cursor keys could ask";
    EXPECT_TRUE(leave(rig.host));
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomTimings, ::testing::Values(11u, 12u));

// ---- End of input, stdin a pipe ----------------------------------------------------

// Standard input a pipe that ends in each state of the program: the bytes
// read are acted on -- the move they start runs to its end, even where its
// command takes a second -- and the program then ends with status 0, in one
// pass of its key poll (a read of a pipe waits for its bytes), without
// flooding the screen.
struct EndCase {
    const char* name;
    std::string typed;       // the last bytes before the end
    bool before_ready;       // the end comes before the board is ready
    Bytes wire;              // what the board then gets
    double steps_per_second; // the board's pace
    long length = 1;         // the move length shown at the end
    bool prompt = false;     // the exit prompt was open when input ended
    const char* shown = "";  // a text that must have been written after the end
};

class EndOfInput : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndOfInput, TheKeysReadAreActedOnThenTheProgramEndsWithStatus0AndNoFlood) {
    const EndCase& c = GetParam();
    boardsim::Options board;
    board.boot_ms = c.before_ready ? 1500 : 0;
    board.steps_per_second = c.steps_per_second;
    HostOptions o;
    o.stdin_tty = false;
    Rig rig(board, o);
    if (!c.before_ready) {
        ASSERT_TRUE(rig.host.wait_row(rows::message, waiting_message));
    } else {
        ASSERT_TRUE(rig.host.wait_raw("Waiting for 'X'"));
    }
    std::size_t from = rig.host.raw_size();
    if (!c.typed.empty()) {
        ASSERT_TRUE(rig.host.send(c.typed));
    }
    rig.host.close_stdin();
    if (c.before_ready) {
        EXPECT_EQ(boardsim::status(rig.board).readies, 0u) << "the board was ready too soon";
    }
    if (!c.wire.empty()) {
        ASSERT_TRUE(boardsim::wait_for(
            rig.board, [](const auto& s) { return s.commands >= 1; }, harness::patience));
        boardsim::Status s = boardsim::status(rig.board);
        if (s.answered == 0) {
            EXPECT_TRUE(rig.host.running()) << "ended before the move was done";
        }
    }
    auto ended = rig.host.wait_exit();
    ASSERT_TRUE(ended) << "the program did not end at the end of its input";
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->code, 0);

    std::string raw = rig.host.raw();
    if (c.shown[0] != '\0') {
        EXPECT_NE(raw.find(c.shown, from), std::string::npos) << c.shown;
    }
    EXPECT_EQ(rig.host.row(rows::move), move_line(c.length));
    EXPECT_EQ(rig.host.row(rows::prompt), c.prompt ? prompt : "");
    EXPECT_EQ(occurrences(raw, waiting_message + "\r\n"), 1u)
        << "the loop ran on after its input ended";
    EXPECT_LE(raw.size() - from, 5000u) << "the screen was flooded (a whole screen is 2 KB)";
    EXPECT_LT(raw.size(), 20000u) << "output flooded after the end of input";
    boardsim::Status s = boardsim::status(rig.board);
    EXPECT_TRUE(wire_clean(s));
    EXPECT_EQ(s.received, c.wire) << visible(s.received);
    EXPECT_EQ(s.answered, static_cast<long>(c.wire.size()))
        << "the program ended before its move was done";
}

INSTANTIATE_TEST_SUITE_P(
    States, EndOfInput,
    ::testing::Values(
        EndCase{"BeforeTheBoardIsReady", "", true, {}, 0, 1, false, "*** Main menu plotter ***"},
        EndCase{"Idle", "", false, {}, 0},
        EndCase{"RightAfterACursorKeyItsMoveRunsFirst", std::string(keys::right), false, {24}, 1},
        EndCase{"RightAfterACursorKeyToAQuickBoard", std::string(keys::right), false, {24}, 0},
        EndCase{"RightAfterMTheMenuChangesFirst",
                "m",
                false,
                {},
                0,
                8,
                false,
                "current value = 8 step(s)"},
        EndCase{"AtTheExitPrompt",
                std::string(keys::esc),
                false,
                {},
                0,
                1,
                true,
                "Exit program (y/n)?"}),
    case_name<EndCase>);

// ---- Terminals of odd sizes ------------------------------------------------------------

struct SizeCase {
    const char* name;
    unsigned short rows, cols;
    unsigned screen_rows, screen_cols; // the emulated screen: 0 as the window
};

class OddTerminal : public ::testing::TestWithParam<SizeCase> {};

TEST_P(OddTerminal, StartsDrawsMovesTogglesAndEndsOnEscY) {
    const SizeCase& c = GetParam();
    HostOptions o;
    o.rows = c.rows;
    o.cols = c.cols;
    o.screen_rows = c.screen_rows;
    o.screen_cols = c.screen_cols;
    Rig rig(boardsim::Options{}, o);
    int message_y = c.rows - 3;
    auto at = [](int x, int y) { return harness::goto_xy(x, y); };

    // The first screen, by the raw bytes: the rule row of the whole width on
    // the row above the message row, then the waiting message.
    std::string rule =
        at(1, message_y - 1) + std::string(c.cols, '-') + at(1, std::min(1, message_y - 2));
    ASSERT_TRUE(rig.host.wait_raw(rule)) << "rule row";
    std::size_t from = rig.host.raw().find(rule);
    ASSERT_TRUE(rig.host.wait_raw(at(1, message_y) + waiting_message + "\r\n", from));
    ASSERT_TRUE(idle_passes(rig.host, from));

    ASSERT_TRUE(rig.host.send(keys::right));
    ASSERT_TRUE(boardsim::wait_answered(rig.board, 1, harness::patience));
    from = rig.host.raw_size();
    ASSERT_TRUE(idle_passes(rig.host, from));
    ASSERT_TRUE(rig.host.send("m"));
    ASSERT_TRUE(rig.host.wait_raw(at(10, 3) + move_text(8) + "\r\n", from));
    ASSERT_TRUE(rig.host.send(keys::left));
    ASSERT_TRUE(boardsim::wait_answered(rig.board, 9, harness::patience));
    from = rig.host.raw_size();
    ASSERT_TRUE(idle_passes(rig.host, from));

    from = rig.host.raw_size();
    ASSERT_TRUE(rig.host.send(keys::esc));
    ASSERT_TRUE(rig.host.wait_raw(at(1, message_y + 1) + prompt + "\r\n", from));
    ASSERT_TRUE(rig.host.send("y"));
    auto ended = rig.host.wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->code, 0);
    boardsim::Status s = boardsim::status(rig.board);
    EXPECT_TRUE(wire_clean(s));
    EXPECT_EQ(s.received.size(), 9u);
    EXPECT_EQ(s.position, -7);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OddTerminal,
                         ::testing::Values(SizeCase{"NoSize0x0", 0, 0, 0, 0},
                                           SizeCase{"OneCell1x1", 1, 1, 0, 0},
                                           SizeCase{"Columns1000", 24, 1000, 0, 0},
                                           SizeCase{"Columns65535", 5, 65535, 5, 80}),
                         case_name<SizeCase>);

TEST(OddTerminal, AResizeIsFollowedAtOnceWhileIdleAndAfterTheMoveDuringOne) {
    boardsim::Options board;
    board.steps_per_second = 4; // a quarter second for each step
    Rig rig(board);
    ASSERT_TRUE(rig.host.wait_row(rows::message, waiting_message));
    ASSERT_TRUE(rig.host.resize(40, 120)); // SIGWINCH while idle
    ASSERT_TRUE(rig.host.wait_row(36, std::string(120, '-')));
    ASSERT_TRUE(rig.host.wait_row(37, waiting_message));
    ASSERT_TRUE(rig.host.send("m"));
    ASSERT_TRUE(rig.host.wait_row(3, move_line(8)));
    ASSERT_TRUE(rig.host.send(keys::right));
    ASSERT_TRUE(boardsim::wait_for(
        rig.board, [](const auto& s) { return s.commands >= 2; }, harness::patience));
    std::size_t from = rig.host.raw_size();
    ASSERT_TRUE(rig.host.resize(30, 60)); // and during a move: redrawn once it has ended
    ASSERT_TRUE(boardsim::wait_answered(rig.board, 8, harness::patience));
    ASSERT_TRUE(idle_passes(rig.host, from));
    // The 30 x 60 geometry: the message row 27, blanked 60 wide.
    EXPECT_NE(rig.host.raw().find(harness::goto_xy(1, 27) + std::string(60, ' ') + "\r\n" +
                                      harness::goto_xy(1, 27) + waiting_message,
                                  from),
              std::string::npos);
    EXPECT_EQ(occurrences(rig.host.raw(), title, from), 1u) << "redrawn once";
    EXPECT_TRUE(wire_clean(boardsim::status(rig.board)));
    EXPECT_EQ(boardsim::status(rig.board).position, 8);
    from = rig.host.raw_size();
    ASSERT_TRUE(rig.host.send(keys::esc));
    ASSERT_TRUE(rig.host.wait_raw(harness::goto_xy(1, 28) + prompt, from));
    ASSERT_TRUE(rig.host.send("y"));
    auto ended = rig.host.wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
}

// ---- Output stopped by the terminal's flow control ------------------------------------

TEST(FlowControl, CtrlSFreezesTheScreenWithoutASpinAndCtrlQThawsItKeysTypedMeanwhileAreKept) {
    Rig rig(boardsim::Options{});
    ASSERT_TRUE(rig.host.wait_row(rows::message, waiting_message));
    ASSERT_TRUE(rig.host.send("\x13")); // Ctrl-S: the terminal stops the program's output
    std::size_t from = rig.host.raw_size();
    double cpu_before = rig.host.cpu_seconds();
    std::this_thread::sleep_for(1000ms); // the measurement window
    // About ten passes a second while the output flows; while it is stopped
    // the program sleeps in its write, with at most one message under way.
    EXPECT_LE(occurrences(rig.host.raw(), waiting_message, from), 2u) << "the output did not stop";
    EXPECT_LT(rig.host.cpu_seconds() - cpu_before, 0.25) << "the program spins while stopped";
    ASSERT_TRUE(rig.host.running());

    ASSERT_TRUE(rig.host.send("m"));    // waits in the terminal meanwhile
    ASSERT_TRUE(rig.host.send("\x11")); // Ctrl-Q: the output flows again
    ASSERT_TRUE(rig.host.wait_row(3, move_line(8))) << "the m typed while frozen was lost";
    ASSERT_TRUE(idle_passes(rig.host, rig.host.raw_size()));
    EXPECT_TRUE(boardsim::status(rig.board).received.empty());
    EXPECT_TRUE(leave(rig.host));
}

} // namespace
