// The key poll: what one poll's bytes leave in the record and which key they
// are, and the two key reads on a real terminal (stdin on a pty slave).
#include "console/keyboard.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using console::Key;

struct PollCase {
    const char* name;
    std::vector<int> bytes;
    std::array<int, 5> code;
    int hit;
    int single;
    Key key;
};

const PollCase poll_cases[] = {
    {"none", {}, {0, 0, 0, 0, 0}, 0, 1, Key::None},
    {"m", {109}, {109, 0, 0, 0, 0}, 109, 1, Key::M},
    {"Esc", {27}, {27, 0, 0, 0, 0}, 27, 1, Key::Esc},
    {"capital M", {77}, {77, 0, 0, 0, 0}, 77, 1, Key::None},
    {"x", {120}, {120, 0, 0, 0, 0}, 120, 1, Key::None},
    {"Ctrl-C", {3}, {3, 0, 0, 0, 0}, 3, 1, Key::None},
    {"Cursor right", {27, 91, 67}, {27, 91, 67, 0, 0}, 0, 0, Key::CursorRight},
    {"Cursor left", {27, 91, 68}, {27, 91, 68, 0, 0}, 0, 0, Key::CursorLeft},
    {"Cursor up", {27, 91, 65}, {27, 91, 65, 0, 0}, 0, 0, Key::None},
    {"Cursor right, other form", {27, 79, 67}, {27, 79, 67, 0, 0}, 0, 0, Key::None},
    {"Cursor left, other form", {27, 79, 68}, {27, 79, 68, 0, 0}, 0, 0, Key::None},
    {"m m", {109, 109}, {109, 109, 0, 0, 0}, 0, 0, Key::None},
    {"Cursor right then m", {27, 91, 67, 109}, {27, 91, 67, 109, 0}, 0, 0, Key::None},
    {"Esc then x", {27, 120}, {27, 120, 0, 0, 0}, 0, 0, Key::None},
    {"held Cursor right", {27, 91, 67, 27, 91, 67}, {67, 91, 67, 27, 91}, 0, 0, Key::None},
    {"Cursor left with two NULs", {27, 91, 68, 0, 0}, {27, 91, 68, 0, 0}, 0, 0, Key::CursorLeft},
    {"five then Cursor right wraps",
     {1, 2, 3, 4, 5, 27, 91, 67},
     {27, 91, 67, 4, 5},
     0,
     0,
     Key::None},
    {"ten bytes ending like Cursor right",
     {9, 9, 9, 9, 9, 27, 91, 67, 0, 0},
     {27, 91, 67, 0, 0},
     0,
     0,
     Key::CursorRight},
};

TEST(KeyPoll, RecordAndRecognitionForEachPoll) {
    for (const PollCase& c : poll_cases) {
        console::KeyPollBegin();
        for (int b : c.bytes) {
            console::KeyPollStore(b);
        }
        console::KeyPollEnd();
        std::array<int, 5> code{};
        for (size_t i = 0; i < 5; ++i) {
            code[i] = console::KeyCode[i];
        }
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(console::KeyHit, c.hit) << c.name;
        EXPECT_EQ(console::SingleKey, c.single) << c.name;
        EXPECT_EQ(console::RecognizedKey(), c.key) << c.name;
    }
}

TEST(KeyPoll, BeginClearsWhatTheLastPollLeft) {
    console::KeyPollBegin();
    for (int b : {27, 91, 67, 1, 2}) {
        console::KeyPollStore(b);
    }
    console::KeyPollEnd();
    console::KeyPollBegin();
    console::KeyPollStore(109);
    console::KeyPollEnd();
    EXPECT_EQ(console::KeyCode[1], 0);
    EXPECT_EQ(console::KeyCode[4], 0);
    EXPECT_EQ(console::RecognizedKey(), Key::M);
}

// stdin on the slave of a fresh pty, the test typing on its master.
class TerminalInput : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        saved_stdin_ = dup(0);
        ASSERT_EQ(dup2(slave_, 0), 0);
        std::clearerr(stdin);
        console::InputEnded = false;
        ASSERT_EQ(tcgetattr(0, &start_), 0);
    }
    void TearDown() override {
        // Take whatever stdio still holds, so the next test starts clean.
        termios raw = start_;
        raw.c_lflag = 0;
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &raw);
        while (std::getchar() != EOF) {
        }
        std::clearerr(stdin);
        dup2(saved_stdin_, 0);
        close(saved_stdin_);
        close(slave_);
        if (master_ >= 0) {
            close(master_);
        }
    }
    void type(const std::string& keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // The modes of stdin equal those found at the start.
    void expect_modes_as_found() {
        termios now{};
        ASSERT_EQ(tcgetattr(0, &now), 0);
        EXPECT_EQ(now.c_lflag, start_.c_lflag);
        EXPECT_EQ(now.c_iflag, start_.c_iflag);
        EXPECT_EQ(now.c_cc[VMIN], start_.c_cc[VMIN]);
        EXPECT_EQ(now.c_cc[VTIME], start_.c_cc[VTIME]);
    }
    int master_ = -1;
    int slave_ = -1;
    int saved_stdin_ = -1;
    termios start_{};
};

TEST_F(TerminalInput, TimedOutPollsHideNoLaterKey) {
    using clock = std::chrono::steady_clock;
    for (int i = 0; i < 3; ++i) {
        auto t0 = clock::now();
        console::KeyPoll();
        auto took = clock::now() - t0;
        EXPECT_EQ(console::RecognizedKey(), Key::None);
        EXPECT_EQ(console::SingleKey, 1);
        // Loose: the read sleeps in the terminal's 0.1 s time-out, neither
        // returning at once (a spin) nor hanging.
        EXPECT_GE(took, std::chrono::milliseconds(50));
        EXPECT_LT(took, std::chrono::seconds(5));
        expect_modes_as_found();
    }
    EXPECT_FALSE(console::InputEnded);

    type("\x1b[C");
    console::KeyPoll();
    EXPECT_EQ(console::RecognizedKey(), Key::CursorRight);
    type("m");
    console::KeyPoll();
    EXPECT_EQ(console::RecognizedKey(), Key::M);
    expect_modes_as_found();

    // getch still waits for and returns the next key after timed-out polls.
    console::KeyPoll();
    type("y");
    EXPECT_EQ(console::getch(), 'y');
    expect_modes_as_found();
}

TEST_F(TerminalInput, GetchReturnsTheByteKbhitFound) {
    type("q");
    ASSERT_EQ(console::kbhit(), 1);
    EXPECT_EQ(console::getch(), 'q');
    // Bytes already there are returned without waiting.
    type("ab");
    ASSERT_EQ(console::kbhit(), 1);
    EXPECT_EQ(console::getch(), 'a');
    ASSERT_EQ(console::kbhit(), 1);
    EXPECT_EQ(console::getch(), 'b');
    EXPECT_EQ(console::kbhit(), 0);
    expect_modes_as_found();
}

TEST_F(TerminalInput, KeysTypedBetweenReadsWaitInTheQueue) {
    // Typed while the terminal has its start-up modes, as during a move.
    type("m");
    console::KeyPoll();
    EXPECT_EQ(console::RecognizedKey(), Key::M);
}

TEST_F(TerminalInput, HangUpEndsInput) {
    close(master_);
    master_ = -1;
    EXPECT_EQ(console::kbhit(), 0);
    EXPECT_TRUE(console::InputEnded);
    EXPECT_EQ(console::getch(), EOF);
}

// stdin from a pipe: no modes to change, a plain read to the end.
TEST(PipedInput, EndOfInputIsNotedAfterTheLastKey) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int saved = dup(0);
    ASSERT_EQ(dup2(p[0], 0), 0);
    close(p[0]);
    ASSERT_EQ(write(p[1], "m", 1), 1);
    close(p[1]);
    std::clearerr(stdin);
    console::InputEnded = false;

    console::KeyPoll();
    EXPECT_EQ(console::RecognizedKey(), Key::M);
    EXPECT_TRUE(console::InputEnded);
    EXPECT_EQ(console::getch(), EOF);

    dup2(saved, 0);
    close(saved);
    std::clearerr(stdin);
    console::InputEnded = false;
}

} // namespace
