// Faults of the controller board, end to end: the real program on its
// pseudo-terminal against a simulated board that makes noise, answers late,
// never gets ready, never answers, or is unplugged in each phase of a run.
//
// Whatever the board does, the host must write nothing but step commands of
// its table (15..24) to the line, never have two of them unanswered, never
// hang where Esc, y (or Ctrl-C while it waits on the board) cannot end it,
// never spin, and say on the error row what went wrong when it knows.
#include "harness/expect.hpp"
#include "harness/harness.hpp"
#include "harness/layout.hpp"
#include "harness/peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using harness::PrintTo;
using namespace harness::prelude;
using harness::cpu_bound;
using harness::cpu_while_waiting;
using harness::cpu_window;
using harness::set_move_length;
using harness::wire_clean;
using harness::texts::move_line;
using harness::texts::waiting_message;

// The error rows; a failed write's as the stream holds it, the row's end
// behind.
const std::string lost_connection = harness::texts::error_line(texts::lost_connection);
const std::string write_failed_row = harness::texts::error_line(texts::write_failed);
const std::string write_failed = write_failed_row + "\r";

// `n` copies of `code`: the commands of a move of n single steps.
std::vector<unsigned char> commands(std::size_t n, unsigned char code) {
    return std::vector<unsigned char>(n, code);
}

// The status of the rig's board.
boardsim::Status status(Rig& rig) {
    return boardsim::status(rig.board);
}

bool wait_board(Rig& rig, const std::function<bool(const boardsim::Status&)>& done) {
    return boardsim::wait_for(rig.board, done, harness::patience);
}

// ---- Noise -----------------------------------------------------------------

TEST(BoardNoise, BeforeTheReadyByteNoiseWithAcknowledgesAndNulsIsDroppedWhole) {
    // NUL bytes, acknowledge bytes that must not be left over for the first
    // commands, the keys' own bytes, then random bytes.
    boardsim::Options b;
    b.boot_ms = 200;
    b.noise = {0, 0, 0, 'r', 'r', 'r', 0, 0x1b, '[', 'C', 'm', 0xff, 0x80, 'r', 0};
    b.noise_random = 3000;
    b.noise_seed = 7;
    b.steps_per_second = 2000; // each answer a little later, so a stale 'r' would show
    Rig rig(b);
    ASSERT_TRUE(first_screen(rig.host));
    EXPECT_TRUE(status(rig).received.empty()) << "written before the ready byte";

    ASSERT_TRUE(set_move_length(rig.host, 16));
    ASSERT_TRUE(rig.host.send(keys::right));
    ASSERT_TRUE(wait_board(rig, [](const auto& s) { return s.answered >= 16; }));
    ASSERT_TRUE(idle_passes(rig.host, rig.host.raw_size()));
    boardsim::Status s = status(rig);
    EXPECT_TRUE(wire_clean(s));
    EXPECT_EQ(s.received, commands(16, 24));
    EXPECT_EQ(s.position, 16);
    EXPECT_EQ(rig.host.row(rows::error), "");
    EXPECT_TRUE(leave(rig.host));
}

// Stray bytes from the board -- a ready byte "X" and random bytes behind it --
// while the host waits for an acknowledge, during the first move of a
// session, which goes one way (first_clockwise) and then back.
struct StrayCase {
    const char* name;
    long length;   // the move length
    long commands; // step commands per move
    unsigned char clockwise, counterclockwise;
    bool first_clockwise; // the first move's way
    long on_command;      // the command during which the stray bytes come
    unsigned noise;       // random bytes after the stray "X"
    unsigned seed;        // of the random bytes
    double steps_per_second;
};

class StrayBytes : public ::testing::TestWithParam<StrayCase> {};

TEST_P(StrayBytes, DuringAnAcknowledgeWaitAreDroppedAndEachCommandWaitsForItsOwnR) {
    const StrayCase& c = GetParam();
    boardsim::Options b;
    b.spurious_x_on = c.on_command;
    b.spurious_noise = c.noise;
    b.noise_seed = c.seed;
    b.steps_per_second = c.steps_per_second;
    Rig rig(b);
    ASSERT_TRUE(first_screen(rig.host));
    ASSERT_TRUE(set_move_length(rig.host, c.length));
    // The menu as the program draws it, to the rule.
    std::vector<std::string> menu = harness::menu_screen(24, 80, c.length);
    menu.resize(rows::rule);
    const auto n = static_cast<std::size_t>(c.commands);
    const unsigned char first = c.first_clockwise ? c.clockwise : c.counterclockwise;
    const unsigned char second = c.first_clockwise ? c.counterclockwise : c.clockwise;

    std::size_t before = rig.host.raw_size();
    ASSERT_TRUE(harness::press(rig.host, c.first_clockwise ? keys::right : keys::left));
    // Back at the keyboard only once the board has answered the last command.
    ASSERT_TRUE(idle_passes(rig.host, before));
    boardsim::Status s = status(rig);
    EXPECT_EQ(s.answered, c.commands) << "the move ended before the board had answered";
    EXPECT_TRUE(wire_clean(s)) << "a stray byte was taken for an 'r'";
    EXPECT_EQ(s.received, commands(n, first)) << visible(s.received);
    EXPECT_EQ(s.position, c.first_clockwise ? c.length : -c.length);

    // The line is still in step: the move back goes as it should.
    std::size_t back = rig.host.raw_size();
    ASSERT_TRUE(harness::press(rig.host, c.first_clockwise ? keys::left : keys::right));
    ASSERT_TRUE(idle_passes(rig.host, back));
    s = status(rig);
    std::vector<unsigned char> both = commands(n, first);
    std::vector<unsigned char> returned = commands(n, second);
    both.insert(both.end(), returned.begin(), returned.end());
    EXPECT_EQ(s.answered, 2 * c.commands);
    EXPECT_TRUE(wire_clean(s));
    EXPECT_EQ(s.received, both) << visible(s.received);
    EXPECT_EQ(s.position, 0) << "the two moves did not add up";
    EXPECT_EQ(s.opens, 1u);
    // The stray "X" restarts nothing: no second start-up screen, no message,
    // and no board byte reaches the screen.
    EXPECT_EQ(occurrences(rig.host.raw(), texts::title, before), 0u);
    EXPECT_EQ(harness::top_rows(rig.host), menu) << "board bytes reached the screen";
    EXPECT_EQ(rig.host.row(rows::error), "");
    EXPECT_TRUE(leave(rig.host));
}

INSTANTIATE_TEST_SUITE_P(
    Noise, StrayBytes,
    ::testing::Values(StrayCase{"OneStep", 1, 1, 24, 23, true, 1, 50, 1, 20000},
                      StrayCase{"ThirdOfEight", 8, 8, 24, 23, true, 3, 20, 1, 20000},
                      StrayCase{"LastOfSixteen", 16, 16, 24, 23, true, 16, 200, 1, 20000},
                      StrayCase{"TenThousand", 10000, 1, 22, 21, true, 1, 100, 1, 20000},
                      StrayCase{"StrayXAloneOnTheFirstCommand", 8, 8, 24, 23, false, 1, 0, 11, 200},
                      StrayCase{"StrayXAnd400RandomBytesMidMove", 16, 16, 24, 23, false, 5, 400, 11,
                                100},
                      StrayCase{"StrayXAnd1000RandomBytesDuringA10000StepCommand", 10000, 1, 22, 21,
                                false, 1, 1000, 11, 20000}),
    case_name<StrayCase>);

// ---- A board driven byte by byte by the test --------------------------------

// A line whose board side the test writes and reads itself: a raw pty, its
// slave linked at the host's port path and held open here, so that bytes
// written before the host opens it wait in the line for the host.
class ScriptedBoard {
  public:
    explicit ScriptedBoard(const std::string& link) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        termios raw{};
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof name) != 0 || tcgetattr(master_, &raw) != 0) {
            ADD_FAILURE() << "pty: " << std::strerror(errno);
            return;
        }
        cfmakeraw(&raw);
        EXPECT_EQ(tcsetattr(master_, TCSANOW, &raw), 0);
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(slave_, 0);
        EXPECT_EQ(symlink(name, link.c_str()), 0) << link;
    }
    ~ScriptedBoard() {
        close(master_);
        close(slave_);
    }
    ScriptedBoard(const ScriptedBoard&) = delete;
    ScriptedBoard& operator=(const ScriptedBoard&) = delete;

    void send(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Waits until the host has written `n` bytes in all, at most `p`.
    bool wait_received(std::size_t n, harness::Patience p = harness::patience) {
        auto until = Clock::now() + p;
        while (received_.size() < n) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            pollfd in{master_, POLLIN, 0};
            if (poll(&in, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            unsigned char buffer[256];
            ssize_t got = read(master_, buffer, sizeof buffer);
            if (got > 0) {
                received_.insert(received_.end(), buffer, buffer + got);
            }
        }
        return true;
    }
    const std::vector<unsigned char>& received() const {
        return received_;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::vector<unsigned char> received_;
};

TEST(ScriptedLine, AnRAlreadyQueuedEndsTheNextCommandsWaitAtOnce) {
    // "X", then a NUL and an "r" behind it, all queued before the host opens
    // the line: the first command finds its "r" already there.
    Rig rig;
    ScriptedBoard board(rig.dir.file("ttyACM0"));
    board.send(std::string("\0\0X\0r", 5));
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(first_screen(rig.host));

    ASSERT_TRUE(rig.host.send(keys::right));
    ASSERT_TRUE(board.wait_received(1));
    ASSERT_TRUE(idle_passes(rig.host, rig.host.raw_size())) << "the queued r did not end the wait";
    EXPECT_EQ(board.received(), commands(1, 24));

    // Nothing queued now: the next command waits for its own "r", and a key
    // typed meanwhile waits in the terminal until it has come.
    ASSERT_TRUE(rig.host.send(keys::right));
    ASSERT_TRUE(board.wait_received(2));
    ASSERT_TRUE(rig.host.send("m"));
    EXPECT_FALSE(rig.host.wait_row(3, move_line(8), 700ms)) << "m was taken during the wait";
    EXPECT_FALSE(board.wait_received(3, 300ms)) << "written while a command was unanswered";
    board.send("r");
    ASSERT_TRUE(rig.host.wait_row(3, move_line(8))) << "the key typed meanwhile was lost";
    EXPECT_EQ(board.received(), commands(2, 24));
    EXPECT_TRUE(leave(rig.host));
}

TEST(ScriptedLine, NulsStrayReadyBytesAndRandomBytesBeforeEachAcknowledgeAreDropped) {
    Rig rig;
    ScriptedBoard board(rig.dir.file("ttyACM0"));
    board.send("X");
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(first_screen(rig.host));
    ASSERT_TRUE(set_move_length(rig.host, 8));
    ASSERT_TRUE(rig.host.send(keys::right));

    unsigned seed = 5;
    for (std::size_t i = 1; i <= 8; ++i) {
        ASSERT_TRUE(board.wait_received(i)) << "command " << i;
        std::string noise("\0\0\0X\0XX", 7);
        for (int k = 0; k < 30; ++k) {
            seed = seed * 1103515245u + 12345u;
            auto byte = static_cast<char>(seed >> 16);
            noise += byte == 'r' ? 'R' : byte;
        }
        board.send(noise);
        EXPECT_FALSE(board.wait_received(i + 1, 150ms))
            << "command " << i + 1 << " went out without an r";
        board.send("r");
    }
    ASSERT_TRUE(idle_passes(rig.host, rig.host.raw_size()));
    EXPECT_EQ(board.received(), commands(8, 24));
    EXPECT_EQ(rig.host.row(rows::error), "");
    EXPECT_TRUE(leave(rig.host));
}

// ---- Waits that never end by themselves: Ctrl-C ends them ------------------

struct SilentCase {
    const char* name;
    bool ready; // false: the board never sends "X"; true: it never answers
};

class SilentBoard : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentBoard, TheHostSleepsAndCtrlCEndsItWithTheTerminalsModesAsFound) {
    const SilentCase& c = GetParam();
    termios before = fresh_modes();
    boardsim::Options b;
    b.send_ready = c.ready;
    b.steps_per_second = 1e-6; // a step command never finishes
    Rig rig(b);
    if (c.ready) {
        ASSERT_TRUE(first_screen(rig.host));
        ASSERT_TRUE(rig.host.send(keys::right));
        ASSERT_TRUE(wait_board(rig, [](const auto& s) { return s.commands >= 1; }));
    } else {
        ASSERT_TRUE(rig.host.wait_raw(texts::waiting_line));
        ASSERT_TRUE(boardsim::wait_opened(rig.board, harness::patience));
        EXPECT_TRUE(same_modes(before, rig.host.modes())) << "before any key read";
    }
    std::size_t shown = rig.host.raw_size();
    double cpu = cpu_while_waiting(rig.host);
    ASSERT_GE(cpu, 0) << "the program ended while it waited on the board";
    EXPECT_LT(cpu, cpu_bound) << "CPU seconds in " << cpu_window.count() << " ms of waiting";
    EXPECT_EQ(rig.host.raw_size(), shown) << "written while waiting on the board";

    ASSERT_TRUE(rig.host.send(keys::ctrl_c));
    auto ended = rig.host.wait_exit();
    ASSERT_TRUE(ended) << "Ctrl-C did not end the wait";
    EXPECT_FALSE(ended->exited);
    EXPECT_EQ(ended->signal, SIGINT);
    EXPECT_TRUE(same_modes(before, rig.host.modes()));
    boardsim::Status s = status(rig);
    EXPECT_TRUE(wire_clean(s));
    EXPECT_EQ(s.received, c.ready ? commands(1, 24) : std::vector<unsigned char>{});
}

INSTANTIATE_TEST_SUITE_P(Waits, SilentBoard,
                         ::testing::Values(SilentCase{"NeverSendsTheReadyByte", false},
                                           SilentCase{"NeverAnswersACommand", true}),
                         case_name<SilentCase>);

// ---- A slow board ------------------------------------------------------------

TEST(SlowBoard, KeysTypedDuringLongAcknowledgesAreTakenAfterwardsAndNothingIsWrittenMeanwhile) {
    boardsim::Options b;
    b.steps_per_second = 0.4; // 2.5 s for each one-step command
    Rig rig(b);
    ASSERT_TRUE(first_screen(rig.host));
    ASSERT_TRUE(rig.host.send(keys::right));
    ASSERT_TRUE(wait_board(rig, [](const auto& s) { return s.commands >= 1; }));

    // The wait sleeps; a Cursor right typed meanwhile waits in the terminal.
    double cpu = cpu_while_waiting(rig.host, 1000ms);
    EXPECT_GE(cpu, 0);
    EXPECT_LT(cpu, cpu_bound);
    ASSERT_TRUE(rig.host.send(keys::left));
    ASSERT_TRUE(wait_board(rig, [](const auto& s) { return s.received.size() >= 2; }));
    boardsim::Status second = status(rig);
    EXPECT_EQ(second.answered, 1) << "the second command came before the first was answered";
    EXPECT_EQ(second.received, (std::vector<unsigned char>{24, 23}));

    // An m typed during the second command changes the menu only after it.
    ASSERT_TRUE(rig.host.send("m"));
    boardsim::Status a = status(rig);
    std::string menu = rig.host.row(3);
    boardsim::Status z = status(rig);
    if (a.answered == 1 && z.answered == 1) {
        EXPECT_EQ(menu, move_line(1)) << "the menu changed while a command was unanswered";
    }
    ASSERT_TRUE(rig.host.wait_row(3, move_line(8)));
    boardsim::Status s = status(rig);
    EXPECT_EQ(s.answered, 2);
    EXPECT_TRUE(wire_clean(s));
    EXPECT_EQ(s.received.size(), 2u);
    EXPECT_EQ(s.position, 0);
    EXPECT_TRUE(leave(rig.host));
}

// ---- A board that goes away ---------------------------------------------------

TEST(Vanish, BeforeTheReadyByteTheHostLooksAgainQuietlyAndFindsTheBoardPluggedBack) {
    boardsim::Options never_ready;
    never_ready.send_ready = false;
    Rig rig(never_ready);
    ASSERT_TRUE(rig.host.wait_raw(texts::waiting_line + "\r\n"));
    ASSERT_TRUE(boardsim::wait_opened(rig.board, harness::patience));
    std::string before = rig.host.raw();

    rig.unplug(); // the line hangs up and the link goes
    double cpu = cpu_while_waiting(rig.host);
    ASSERT_GE(cpu, 0);
    EXPECT_LT(cpu, cpu_bound) << "the host spins on the hung-up line";
    EXPECT_EQ(rig.host.raw(), before) << "the search for the board is silent";

    ASSERT_TRUE(rig.plug({})); // plugged back at the same place
    ASSERT_TRUE(first_screen(rig.host));
    ASSERT_TRUE(rig.host.send(keys::right));
    ASSERT_TRUE(wait_board(rig, [](const auto& s) { return s.answered >= 1; }));
    boardsim::Status s = status(rig);
    EXPECT_EQ(s.opens, 1u);
    EXPECT_TRUE(wire_clean(s));
    EXPECT_EQ(s.received, commands(1, 24));
    EXPECT_TRUE(leave(rig.host));
}

TEST(Vanish, RightAfterTheReadyByteEveryCommandFailsAtOnceWithItsMessage) {
    boardsim::Options b;
    b.vanish_after = 0; // gone once the host has read "X"
    Rig rig(b);
    ASSERT_TRUE(first_screen(rig.host));
    ASSERT_TRUE(boardsim::wait_vanished(rig.board, harness::patience));
    ASSERT_TRUE(set_move_length(rig.host, 16));
    std::size_t from = rig.host.raw_size();
    ASSERT_TRUE(rig.host.send(keys::right));
    ASSERT_TRUE(rig.host.wait_row(rows::error, write_failed_row));
    ASSERT_TRUE(idle_passes(rig.host, rig.host.raw_size()));
    EXPECT_EQ(occurrences(rig.host.raw(), write_failed, from), 16u) << "one message per command";
    EXPECT_TRUE(status(rig).received.empty());
    EXPECT_TRUE(leave(rig.host));
}

TEST(Vanish, BetweenMovesTheLossShowsAtOnceTheNextMoveFailsAndABoardPluggedBackIsNotTaken) {
    boardsim::Options b;
    b.vanish_after = 1; // gone once the host has read the "r" of the first command
    Rig rig(b);
    ASSERT_TRUE(first_screen(rig.host));
    ASSERT_TRUE(rig.host.send(keys::right));
    ASSERT_TRUE(boardsim::wait_vanished(rig.board, harness::patience));
    // Seen at the menu, with no key pressed: the line is let go at once.
    ASSERT_TRUE(rig.host.wait_row(rows::error, lost_connection));
    ASSERT_TRUE(idle_passes(rig.host, rig.host.raw_size()));
    boardsim::Status first = status(rig);
    EXPECT_TRUE(wire_clean(first));
    EXPECT_EQ(first.received, commands(1, 24));

    std::size_t from = rig.host.raw_size();
    ASSERT_TRUE(rig.host.send(keys::left));
    ASSERT_TRUE(rig.host.wait_row(rows::error, write_failed_row));
    ASSERT_TRUE(idle_passes(rig.host, rig.host.raw_size()));
    EXPECT_EQ(occurrences(rig.host.raw(), write_failed, from), 1u);

    // The port was opened once and stays what it was: a board plugged back
    // during the run is not opened again; the program still ends on Esc, y.
    ASSERT_TRUE(rig.plug({}));
    from = rig.host.raw_size();
    ASSERT_TRUE(rig.host.send(keys::left));
    ASSERT_TRUE(rig.host.wait_raw(write_failed, from));
    ASSERT_TRUE(idle_passes(rig.host, rig.host.raw_size()));
    EXPECT_EQ(status(rig).opens, 0u);
    double cpu = cpu_while_waiting(rig.host);
    ASSERT_GE(cpu, 0);
    EXPECT_LT(cpu, cpu_bound);
    EXPECT_TRUE(leave(rig.host));
}

TEST(Vanish, InTheMiddleOfAMoveOf16TheWaitEndsWithAMessageAndTheRestFailsAtOnce) {
    boardsim::Options b;
    b.vanish_after = 5; // gone on receiving the sixth command, unanswered
    b.vanish_mid_command = true;
    Rig rig(b);
    ASSERT_TRUE(first_screen(rig.host));
    ASSERT_TRUE(set_move_length(rig.host, 16));
    std::size_t from = rig.host.raw_size();
    ASSERT_TRUE(rig.host.send(keys::right));
    ASSERT_TRUE(boardsim::wait_vanished(rig.board, harness::patience));
    ASSERT_TRUE(rig.host.wait_raw(lost_connection, from));
    ASSERT_TRUE(rig.host.wait_row(rows::error, write_failed_row));
    ASSERT_TRUE(idle_passes(rig.host, rig.host.raw_size()));

    std::string raw = rig.host.raw();
    std::size_t lost_at = raw.find(lost_connection, from);
    EXPECT_EQ(occurrences(raw, lost_connection, from), 1u);
    EXPECT_EQ(occurrences(raw, write_failed, from), 10u) << "commands 7 to 16, one message each";
    EXPECT_EQ(occurrences(raw, write_failed, lost_at), 10u) << "all after the lost connection";
    boardsim::Status s = status(rig);
    EXPECT_TRUE(wire_clean(s));
    EXPECT_EQ(s.received, commands(6, 24));
    EXPECT_EQ(s.position, 5);
    EXPECT_TRUE(leave(rig.host));
}

TEST(Vanish, InTheMiddleOfA10000StepCommandTheWaitEndsWithAMessage) {
    boardsim::Options b;
    b.steps_per_second = 1000; // ten seconds for the command
    Rig rig(b);
    ASSERT_TRUE(first_screen(rig.host));
    ASSERT_TRUE(set_move_length(rig.host, 10000));
    std::size_t from = rig.host.raw_size();
    ASSERT_TRUE(rig.host.send(keys::right));
    ASSERT_TRUE(wait_board(rig, [](const auto& s) { return s.commands >= 1; }));
    boardsim::unplug(rig.board); // pulled out while the motor turns
    ASSERT_TRUE(rig.host.wait_row(rows::error, lost_connection));
    ASSERT_TRUE(idle_passes(rig.host, rig.host.raw_size()));
    EXPECT_EQ(occurrences(rig.host.raw(), lost_connection, from), 1u);
    EXPECT_EQ(occurrences(rig.host.raw(), write_failed, from), 0u) << "the move had one command";
    boardsim::Status s = status(rig);
    EXPECT_TRUE(wire_clean(s));
    EXPECT_EQ(s.received, commands(1, 22));
    EXPECT_EQ(s.answered, 0);

    double cpu = cpu_while_waiting(rig.host);
    ASSERT_GE(cpu, 0);
    EXPECT_LT(cpu, cpu_bound);
    from = rig.host.raw_size();
    ASSERT_TRUE(rig.host.send(keys::left));
    ASSERT_TRUE(rig.host.wait_raw(write_failed, from));
    ASSERT_TRUE(rig.host.wait_row(rows::error, write_failed_row));
    EXPECT_TRUE(leave(rig.host));
}

// ---- A live line that takes no write ---------------------------------------------

// A write can fail on a line that has not gone: here another line discipline
// is attached to it (N_NULL, whose write fails with EOPNOTSUPP; ldattach
// does the same with others) while the menu waits. Each command of a move
// then fails with its message, and no byte reaches the board. The line is no
// loss: the program keeps it, and once the line takes writes again (N_TTY
// back) the next move goes through.
TEST(LiveLine, AWriteThatFailsOnALineThatHasNotGoneKeepsTheLine) {
    Rig rig(boardsim::Options{});
    ASSERT_TRUE(first_screen(rig.host));
    const std::string slave = boardsim::slave_path(rig.board);
    ASSERT_TRUE(set_move_length(rig.host, 8));
    // The program's own descriptor: a new open would meet its TIOCEXCL.
    int line = harness::copy_descriptor(rig.host.pid(), slave);
    ASSERT_GE(line, 0) << std::strerror(errno);
    int null_discipline = 27; // N_NULL
    if (ioctl(line, TIOCSETD, &null_discipline) != 0) {
        int error = errno;
        close(line);
        GTEST_SKIP() << "the kernel has no N_NULL line discipline here: " << std::strerror(error);
    }

    std::size_t from = rig.host.raw_size();
    ASSERT_TRUE(rig.host.send(keys::right));
    ASSERT_TRUE(idle_passes(rig.host, from));
    EXPECT_EQ(occurrences(rig.host.raw(), texts::write_failed, from), 8u)
        << "one message per command of the move of 8";
    EXPECT_TRUE(rig.host.wait_row(rows::error, write_failed_row));
    EXPECT_EQ(occurrences(rig.host.raw(), lost_connection, from), 0u) << "the line has not gone";
    EXPECT_TRUE(boardsim::received(rig.board).empty());
    EXPECT_EQ(harness::descriptors_on(rig.host.pid(), slave), 1) << "the line was let go";

    int plain = 0; // N_TTY
    ASSERT_EQ(ioctl(line, TIOCSETD, &plain), 0) << std::strerror(errno);
    close(line);
    ASSERT_TRUE(rig.host.send(keys::left));
    ASSERT_TRUE(boardsim::wait_answered(rig.board, 8, harness::patience))
        << "the move after the line took writes again did not go through";
    ASSERT_TRUE(idle_passes(rig.host, rig.host.raw_size()));
    boardsim::Status s = boardsim::status(rig.board);
    EXPECT_EQ(s.received, commands(8, 23));
    EXPECT_EQ(s.position, -8);
    EXPECT_TRUE(wire_clean(s));
    EXPECT_TRUE(leave(rig.host));
}

// ---- A device that turns up late ------------------------------------------------

TEST(LateDevice, ABoardPluggedInAfterStartUpGetsTheFirstScreenAndAWholeSession) {
    Rig rig;
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.host.wait_raw(texts::waiting_line + "\r\n"));
    double cpu = cpu_while_waiting(rig.host);
    ASSERT_GE(cpu, 0);
    EXPECT_LT(cpu, cpu_bound);

    boardsim::Options b;
    b.boot_ms = 300;
    b.noise = {0, 'r', 0};
    ASSERT_TRUE(rig.plug(b));
    ASSERT_TRUE(first_screen(rig.host));
    ASSERT_TRUE(set_move_length(rig.host, 100));
    ASSERT_TRUE(rig.host.send(keys::right));
    ASSERT_TRUE(wait_board(rig, [](const auto& s) { return s.answered >= 1; }));
    ASSERT_TRUE(rig.host.send("m"));
    ASSERT_TRUE(rig.host.wait_row(3, move_line(1000)));
    ASSERT_TRUE(rig.host.send(keys::left));
    ASSERT_TRUE(wait_board(rig, [](const auto& s) { return s.answered >= 2; }));
    ASSERT_TRUE(idle_passes(rig.host, rig.host.raw_size()));
    boardsim::Status s = status(rig);
    EXPECT_TRUE(wire_clean(s));
    EXPECT_EQ(s.received, (std::vector<unsigned char>{16, 17}));
    EXPECT_EQ(s.position, -900);
    EXPECT_EQ(s.opens, 1u);
    EXPECT_TRUE(leave(rig.host));
}

TEST(LateDevice, SomethingThatIsNoSerialLineAtThePortIsReportedTriedAgainAndReplaced) {
    // The port path leads to an empty regular file: it opens, but has no
    // terminal attributes and gives end of file at once.
    Rig rig;
    std::string file = rig.dir.file("not-a-line");
    std::ofstream{file}.flush();
    ASSERT_EQ(symlink(file.c_str(), rig.dir.file("ttyACM0").c_str()), 0);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.host.wait_raw(texts::waiting_line + "\r\n"));
    ASSERT_TRUE(rig.host.wait_raw(harness::texts::error_line(texts::no_attributes),
                                  rig.host.raw().find(texts::waiting_line)))
        << "the failure of a later open is reported";
    std::size_t window_from = rig.host.raw_size();
    double cpu = cpu_while_waiting(rig.host);
    ASSERT_GE(cpu, 0);
    EXPECT_LT(cpu, cpu_bound);
    // Tried about twice a second: a loose bound on the reports in the window.
    EXPECT_LE(occurrences(rig.host.raw(), texts::no_attributes, window_from), 6u)
        << "reported too often";

    ASSERT_TRUE(rig.plug({})); // the board's link replaces the file's
    ASSERT_TRUE(first_screen(rig.host));
    ASSERT_TRUE(rig.host.send(keys::right));
    ASSERT_TRUE(wait_board(rig, [](const auto& s) { return s.answered >= 1; }));
    EXPECT_TRUE(wire_clean(status(rig)));
    EXPECT_TRUE(leave(rig.host));
}

} // namespace
