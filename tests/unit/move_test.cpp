// The move-length cycle and moves as the board receives them: the step
// commands of each move, in order, with every command answered before the
// next, against a small board on a socket pair.
#include "console/screen.hpp"
#include "control/move.hpp"
#include "harness/harness.hpp"
#include "link/port.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using serial::Direction;

TEST(MoveLength, CycleRunsThroughSevenValuesAndBack) {
    const std::int64_t cycle[] = {1, 8, 16, 100, 1000, 1200, 10000};
    for (size_t i = 0; i < 7; ++i) {
        // The modulo closes the cycle: at i = 6 the expected successor of 10000 is cycle[0], so 1.
        EXPECT_EQ(control::NextMoveLength(cycle[i]), cycle[(i + 1) % 7]) << cycle[i];
    }
}

TEST(StepCodes, TableOfChunksAndDirections) {
    struct Row {
        int chunk, ccw, cw;
    };
    // In each row the clockwise code is the counterclockwise code plus one, which the MoveMotor
    // test below relies on. A chunk of 10 has codes here, yet the lengths tested there never use
    // it: 16 goes out as sixteen single steps.
    const Row table[] = {{10, 13, 14},   {100, 15, 16},   {1000, 17, 18},
                         {1200, 19, 20}, {10000, 21, 22}, {1, 23, 24}};
    for (const Row& r : table) {
        EXPECT_EQ(serial::StepCode(r.chunk, Direction::Counterclockwise), r.ccw) << r.chunk;
        EXPECT_EQ(serial::StepCode(r.chunk, Direction::Clockwise), r.cw) << r.chunk;
    }
    // A chunk without a row in the table gives 0, which is no step code.
    EXPECT_EQ(serial::StepCode(5, Direction::Clockwise), 0);
}

// The board's end of a socket pair: answers each command with one 'r' and
// records the commands in order.
struct PairBoard {
    int host = -1;
    int board = -1;
    std::vector<unsigned char> got;
    std::thread thread;

    PairBoard() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        host = sv[0];
        board = sv[1];
        // Started last, because the thread reads `board` straight away. The lambda holds `this`,
        // so the object must stay in place until finish() has joined the thread; destroying it
        // with the thread still joinable would end the process.
        thread = std::thread([this] {
            unsigned char b;
            while (read(board, &b, 1) == 1) {
                got.push_back(b);
                const char ack = 'r';
                if (write(board, &ack, 1) != 1) {
                    break;
                }
            }
        });
    }
    // Ends the board and returns what it received.
    std::vector<unsigned char> finish() {
        // Closing only the sending direction lets the board read what is still queued and then see
        // end of file, which ends its loop. The join must come before `got` is returned, since the
        // thread appends to it without a lock, and before the descriptors it uses are closed.
        shutdown(host, SHUT_WR);
        thread.join();
        close(host);
        close(board);
        return got;
    }
};

std::vector<unsigned char> repeated(int count, unsigned char code) {
    return std::vector<unsigned char>(static_cast<size_t>(count), code);
}

std::vector<unsigned char> operator+(std::vector<unsigned char> a,
                                     const std::vector<unsigned char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(MoveMotor, EachLengthGoesOutAsItsChunksLargestFirst) {
    struct Case {
        std::int64_t length;
        std::vector<unsigned char> counterclockwise;
    };
    // Each chunk size is used as often as it fits before the next smaller one. So 9999 is 8 x 1200
    // = 9600, then 3 x 100, then 99 single steps; 1150 is 1000 + 100 + 50 x 1.
    const Case cases[] = {
        {1, {23}},
        {8, repeated(8, 23)},
        {16, repeated(16, 23)},
        {100, {15}},
        {1000, {17}},
        {1200, {19}},
        {10000, {21}},
        {250, repeated(2, 15) + repeated(50, 23)},
        {2401, repeated(2, 19) + repeated(1, 23)},
        {1150, repeated(1, 17) + repeated(1, 15) + repeated(50, 23)},
        {9999, repeated(8, 19) + repeated(3, 15) + repeated(99, 23)},
        {21300, repeated(2, 21) + repeated(1, 19) + repeated(1, 15)},
    };
    for (const Case& c : cases) {
        for (Direction d : {Direction::Counterclockwise, Direction::Clockwise}) {
            PairBoard board;
            // MoveMotor takes only the direction as argument; the port and the length reach it
            // through these globals, so both are set anew for every case.
            serial::fd = board.host;
            control::MoveLength = c.length;
            control::MoveMotor(d);
            std::vector<unsigned char> expected = c.counterclockwise;
            // The table lists counterclockwise codes only; adding one to each gives the clockwise
            // move, for example 19 becomes 20.
            if (d == Direction::Clockwise) {
                for (unsigned char& code : expected) {
                    ++code;
                }
            }
            EXPECT_EQ(board.finish(), expected)
                << c.length << (d == Direction::Clockwise ? " clockwise" : " counterclockwise");
        }
    }
    control::MoveLength = 1;
}

TEST(MoveMotor, FailedWritesAreReportedAndTheMoveRunsThrough) {
    console::MessageY = 24;
    console::MaxCols = 80;
    serial::fd = -1; // every write fails at once
    control::MoveLength = 16;
    std::string out = harness::captured_stdout([] { control::MoveMotor(Direction::Clockwise); });

    const std::string report = "Last error: write() of value failed!\r";
    size_t count = 0;
    for (size_t at = out.find(report); at != std::string::npos; at = out.find(report, at + 1)) {
        ++count;
    }
    // A length of 16 is sent as 16 single-step commands, so one report per command also shows that
    // the first failure does not stop the move.
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(control::MoveLength, 16) << "a failed move changes no move length";
    control::MoveLength = 1;
}

} // namespace
