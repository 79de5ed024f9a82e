// The simulated board's side of the wire protocol, seen by a small client
// that opens the line as the host does.
#include "harness/expect.hpp"
#include "harness/harness.hpp"
#include "harness/peers.hpp"
#include "harness/proc.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using harness::patience;
using harness::visible;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

bool link_exists(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

// The host's end of the line: opened O_RDWR | O_NOCTTY | O_NONBLOCK and set
// raw, as the host opens the board's port.
class Client {
  public:
    explicit Client(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios modes{};
        if (fd_ >= 0 && tcgetattr(fd_, &modes) == 0) {
            cfmakeraw(&modes);
            cfsetispeed(&modes, B115200);
            cfsetospeed(&modes, B115200);
            tcsetattr(fd_, TCSANOW, &modes);
        }
    }
    ~Client() {
        close_line();
    }
    bool is_open() const {
        return fd_ >= 0;
    }
    void close_line() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    bool send(unsigned char byte) {
        return write(fd_, &byte, 1) == 1;
    }
    // Reads until `last` has arrived (it ends the result), the line hangs up
    // or the deadline passes.
    std::string read_until(char last, harness::Patience p = patience) {
        std::string got;
        auto until = Clock::now() + p;
        while (got.empty() || got.back() != last) {
            char byte;
            ssize_t n = read(fd_, &byte, 1);
            if (n == 1) {
                got += byte;
                continue;
            }
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || !sleep_for_input(until)) {
                break;
            }
        }
        return got;
    }
    // Waits until the line hangs up: poll reports POLLHUP or POLLERR, or a
    // read gives end of file or EIO. Bytes read meanwhile go to `got`.
    bool wait_hangup(std::string& got, harness::Patience p = patience) {
        auto until = Clock::now() + p;
        for (;;) {
            char byte;
            ssize_t n = read(fd_, &byte, 1);
            if (n == 1) {
                got += byte;
                continue;
            }
            if (n == 0 || (n < 0 && errno == EIO)) {
                return true;
            }
            pollfd line{fd_, POLLIN, 0};
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            if (poll(&line, 1, static_cast<int>(left)) > 0 &&
                (line.revents & (POLLHUP | POLLERR)) != 0 && (line.revents & POLLIN) == 0) {
                return true;
            }
        }
    }

  private:
    bool sleep_for_input(Clock::time_point until) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd line{fd_, POLLIN, 0};
        return poll(&line, 1, static_cast<int>(left)) >= 0 && (line.revents & POLLHUP) == 0;
    }
    int fd_ = -1;
};

// A process that holds, in a mount namespace of its own, a file at the very
// path of the board's slave (/dev/pts/N, on a tmpfs mounted there): its
// /proc link reads as the slave's path, though it is another node, as
// another chroot's or container's own /dev/pts/N is.
class Namesake {
  public:
    explicit Namesake(const std::string& path) {
        const std::string directory = path.substr(0, path.rfind('/'));
        int ready[2], release[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
            error_ = std::string("pipe: ") + std::strerror(errno);
            return;
        }
        // As root a mount namespace alone (a chroot refuses a user namespace).
        const int spaces = geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
        // In a user namespace of its own, its user and group as they are here,
        // so that it may create its file.
        const std::string uid_map =
            std::to_string(getuid()) + " " + std::to_string(getuid()) + " 1";
        const std::string gid_map =
            std::to_string(getgid()) + " " + std::to_string(getgid()) + " 1";
        pid_ = fork();
        if (pid_ == 0) {
            // It keeps nothing of the test's (the board's own hold on the
            // slave among them) but its two pipes, as 0 and 1, and stderr.
            if (dup2(release[0], 0) != 0 || dup2(ready[1], 1) != 1 || close_range(3, ~0U, 0) != 0) {
                _exit(1);
            }
            if (unshare(spaces) != 0) {
                _exit(10 + errno);
            }
            if ((spaces & CLONE_NEWUSER) != 0 &&
                (!write_file("/proc/self/setgroups", "deny") ||
                 !write_file("/proc/self/uid_map", uid_map.c_str()) ||
                 !write_file("/proc/self/gid_map", gid_map.c_str()))) {
                _exit(1);
            }
            // Nothing mounted here reaches the test's namespace; in a chroot
            // "/" is no mount point, the slave's directory (devpts) is.
            bool kept =
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ||
                mount(nullptr, directory.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
            if (!kept || mount("namesake", directory.c_str(), "tmpfs", 0, nullptr) != 0) {
                _exit(1);
            }
            int held = open(path.c_str(), O_RDWR | O_CREAT, 0600);
            char byte = 1;
            if (held < 0 || write(1, &byte, 1) != 1) {
                _exit(1);
            }
            while (read(0, &byte, 1) != 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char byte = 0;
        ssize_t n = pid_ > 0 ? read(ready[0], &byte, 1) : -1;
        close(ready[0]);
        if (n != 1) {
            int status = 0;
            reap(status);
            error_ = WIFEXITED(status) && WEXITSTATUS(status) >= 10
                         ? std::string("no mount namespace here: ") +
                               std::strerror(WEXITSTATUS(status) - 10)
                         : "the namesake could not be made";
        }
    }
    ~Namesake() {
        int status = 0;
        reap(status);
    }
    // Why the process holds nothing ("" when it holds its file).
    const std::string& error() const {
        return error_;
    }
    int pid() const {
        return pid_;
    }

  private:
    // Writes `text` into the file at `path` with system calls alone (after
    // fork in a process with threads); false on failure.
    static bool write_file(const char* path, const char* text) {
        int fd = open(path, O_WRONLY | O_CLOEXEC);
        bool done = fd >= 0 &&
                    write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
        if (fd >= 0) {
            close(fd);
        }
        return done;
    }
    void reap(int& status) {
        if (release_ >= 0) {
            close(release_);
            release_ = -1;
        }
        if (pid_ > 0) {
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    int pid_ = -1;
    int release_ = -1;
    std::string error_;
};

// A board linked in a fresh directory, stopped at the end.
struct Plugged {
    explicit Plugged(boardsim::Options options) {
        options.link = link;
        board = boardsim::start(options);
    }
    ~Plugged() {
        if (::testing::Test::HasFailure() && board != nullptr) {
            std::cerr << "---- board log ----\n" << boardsim::log_text(board);
        }
        boardsim::stop(board);
    }
    harness::TempDir dir;
    std::string link = dir.file("ttyACM0");
    boardsim::Board* board = nullptr;
};

TEST(BoardSim, SendsNoiseAndTheReadyByteOnlyAfterTheOpenAndTheBootDelay) {
    boardsim::Options options;
    options.boot_ms = 300;
    options.noise = {0, 'r', 13};
    options.noise_random = 200;
    Plugged p(options);
    ASSERT_NE(p.board, nullptr);
    EXPECT_FALSE(boardsim::wait_for(
        p.board, [](const boardsim::Status& s) { return !s.sent.empty(); }, 300ms))
        << "the board sent before the host opened the line";
    EXPECT_EQ(boardsim::opens(p.board), 0u);

    auto opened = Clock::now();
    Client host(p.link);
    ASSERT_TRUE(host.is_open());
    std::string got = host.read_until('X');
    double waited = seconds_since(opened);
    ASSERT_EQ(got.size(), 204u) << visible(got);
    EXPECT_EQ(got.substr(0, 3), std::string("\0r\r", 3));
    EXPECT_EQ(got.find('X'), 203u) << "noise holds an 'X': " << visible(got);
    EXPECT_GE(waited, 0.29);

    // The board records bytes as sent once its write has returned, which can
    // be a moment after the client has read them.
    ASSERT_TRUE(boardsim::wait_for(
        p.board, [&](const boardsim::Status& st) { return st.sent.size() >= got.size(); },
        patience));
    boardsim::Status s = boardsim::status(p.board);
    EXPECT_EQ(std::string(s.sent.begin(), s.sent.end()), got);
    EXPECT_EQ(s.opens, 1u);
    EXPECT_EQ(s.readies, 1u);
    EXPECT_TRUE(s.host_open);
}

TEST(BoardSim, AnswersEveryStepCommandWithOneRAndOtherBytesNotAtAll) {
    struct Case {
        unsigned char code;
        long move; // signed steps
    };
    const Case table[] = {{13, -10},    {14, 10},    {15, -100},  {16, 100},
                          {17, -1000},  {18, 1000},  {19, -1200}, {20, 1200},
                          {21, -10000}, {22, 10000}, {23, -1},    {24, 1}};
    const unsigned char junk[] = {0, 12, 25, 'X', 'r', 255};
    Plugged p({});
    ASSERT_NE(p.board, nullptr);
    Client host(p.link);
    ASSERT_EQ(host.read_until('X'), "X");

    std::vector<unsigned char> sent;
    long position = 0;
    std::size_t i = 0;
    for (const Case& c : table) {
        // A byte outside the table first: were it answered, its answer would
        // come before the command's.
        unsigned char stray = junk[i++ % std::size(junk)];
        ASSERT_TRUE(host.send(stray));
        ASSERT_TRUE(host.send(c.code));
        sent.insert(sent.end(), {stray, c.code});
        position += c.move;
        EXPECT_EQ(host.read_until('r'), "r") << "command " << int(c.code);
        ASSERT_TRUE(boardsim::wait_answered(p.board, static_cast<long>(i), patience));
        EXPECT_EQ(boardsim::position(p.board), position) << "command " << int(c.code);
    }
    // The board records a byte as sent once its write has returned, which can
    // be a moment after the client has read it.
    ASSERT_TRUE(boardsim::wait_for(
        p.board, [](const boardsim::Status& st) { return st.sent.size() >= 13; }, patience));
    boardsim::Status s = boardsim::status(p.board);
    EXPECT_EQ(s.received, sent);
    EXPECT_EQ(s.commands, 12);
    EXPECT_EQ(s.answered, 12);
    EXPECT_EQ(s.unexpected, 12);
    EXPECT_EQ(s.max_outstanding, 1);
    EXPECT_EQ(std::string(s.sent.begin(), s.sent.end()), "X" + std::string(12, 'r'));
    EXPECT_NE(boardsim::log_text(p.board).find("rx 255 unexpected byte: no answer"),
              std::string::npos);
}

TEST(BoardSim, TakesAsLongAsTheMotorAtItsStepRate) {
    boardsim::Options options;
    options.steps_per_second = 2000;
    Plugged p(options);
    ASSERT_NE(p.board, nullptr);
    Client host(p.link);
    ASSERT_EQ(host.read_until('X'), "X");

    auto sent = Clock::now();
    ASSERT_TRUE(host.send(18)); // 1000 steps: half a second
    ASSERT_EQ(host.read_until('r'), "r");
    double long_move = seconds_since(sent);
    EXPECT_GE(long_move, 0.45);
    EXPECT_LT(long_move, 10.0);

    sent = Clock::now();
    ASSERT_TRUE(host.send(23)); // 1 step: half a millisecond
    ASSERT_EQ(host.read_until('r'), "r");
    EXPECT_LT(seconds_since(sent), 0.45);
    EXPECT_EQ(boardsim::position(p.board), 999);
}

TEST(BoardSim, CountsASecondCommandSentBeforeTheFirstOneIsAnswered) {
    boardsim::Options options;
    options.steps_per_second = 1000;
    Plugged p(options);
    ASSERT_NE(p.board, nullptr);
    Client host(p.link);
    ASSERT_EQ(host.read_until('X'), "X");

    ASSERT_TRUE(host.send(16)); // 100 steps: 0.1 s
    ASSERT_TRUE(host.send(24));
    EXPECT_EQ(host.read_until('r'), "r");
    EXPECT_EQ(host.read_until('r'), "r");
    ASSERT_TRUE(boardsim::wait_answered(p.board, 2, patience));
    EXPECT_EQ(boardsim::max_outstanding(p.board), 2);
    EXPECT_EQ(boardsim::position(p.board), 101);
    EXPECT_NE(boardsim::log_text(p.board).find("HOST FAULT: 2 commands unanswered"),
              std::string::npos);
}

TEST(BoardSim, SendsAStrayReadyByteWhileTheChosenCommandRuns) {
    boardsim::Options options;
    options.spurious_x_on = 2;
    options.spurious_noise = 40;
    Plugged p(options);
    ASSERT_NE(p.board, nullptr);
    Client host(p.link);
    ASSERT_EQ(host.read_until('X'), "X");

    ASSERT_TRUE(host.send(24));
    EXPECT_EQ(host.read_until('r'), "r");
    ASSERT_TRUE(host.send(24));
    std::string second = host.read_until('r');
    ASSERT_EQ(second.size(), 42u) << visible(second);
    EXPECT_EQ(second.front(), 'X');
    EXPECT_EQ(second.find_first_of("Xr", 1), 41u) << visible(second);
    ASSERT_TRUE(host.send(24));
    EXPECT_EQ(host.read_until('r'), "r");
    EXPECT_EQ(boardsim::status(p.board).readies, 1u);
}

TEST(BoardSim, VanishesAfterNCommandsAsAnUnpluggedBoard) {
    struct Case {
        long after;
        bool mid_command;
        int commands_sent; // by the client, each answered but a last one on mid_command
    };
    for (Case c : {Case{0, false, 0}, Case{2, false, 2}, Case{0, true, 1}, Case{2, true, 3}}) {
        SCOPED_TRACE("vanish after " + std::to_string(c.after) +
                     (c.mid_command ? " on the next command" : " once its r is read"));
        boardsim::Options options;
        options.vanish_after = c.after;
        options.vanish_mid_command = c.mid_command;
        Plugged p(options);
        ASSERT_NE(p.board, nullptr);
        Client host(p.link);
        ASSERT_EQ(host.read_until('X'), "X");
        for (int i = 1; i <= c.commands_sent; ++i) {
            ASSERT_TRUE(host.send(24));
            if (i <= c.after) {
                ASSERT_EQ(host.read_until('r'), "r") << "command " << i;
            }
        }
        std::string after;
        EXPECT_TRUE(host.wait_hangup(after));
        EXPECT_EQ(after, "") << "bytes after the last answer: " << visible(after);
        EXPECT_TRUE(boardsim::wait_vanished(p.board, patience));
        EXPECT_FALSE(link_exists(p.link));
        boardsim::Status s = boardsim::status(p.board);
        EXPECT_EQ(s.answered, c.after);
        EXPECT_EQ(s.commands, c.commands_sent);
        EXPECT_EQ(s.position, c.after);
    }
}

TEST(BoardSim, ResetsOnEveryOpenAndKeepsThePosition) {
    boardsim::Options options;
    options.boot_ms = 100;
    options.noise = {1, 2, 3};
    Plugged p(options);
    ASSERT_NE(p.board, nullptr);
    {
        Client host(p.link);
        ASSERT_EQ(host.read_until('X'), "\1\2\3X");
        ASSERT_TRUE(host.send(22));
        ASSERT_TRUE(boardsim::wait_answered(p.board, 1, patience));
        // The 'r' stays unread: a board that resets must not leave it behind.
    }
    ASSERT_TRUE(boardsim::wait_for(
        p.board, [](const boardsim::Status& s) { return !s.host_open; }, patience));
    Client again(p.link);
    ASSERT_TRUE(boardsim::wait_opened(p.board, patience, 2));
    EXPECT_EQ(again.read_until('X'), "\1\2\3X");
    ASSERT_TRUE(again.send(23));
    EXPECT_EQ(again.read_until('r'), "r");
    boardsim::Status s = boardsim::status(p.board);
    EXPECT_EQ(s.opens, 2u);
    EXPECT_EQ(s.readies, 2u);
    EXPECT_EQ(s.position, 9999);
}

TEST(BoardSim, TwoOpensAtOnceAndOneCloseLeaveTheOtherHostServed) {
    // Two hosts open the line back to back (their open events may reach the
    // board as one); one lets go at once, the other stays and is answered.
    Plugged p(boardsim::Options{});
    ASSERT_NE(p.board, nullptr);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto stays = std::make_unique<Client>(p.link);
        {
            Client leaves(p.link);
            ASSERT_TRUE(leaves.is_open());
        }
        ASSERT_TRUE(stays->is_open());
        EXPECT_EQ(stays->read_until('X'), "X");
        ASSERT_TRUE(stays->send(24));
        EXPECT_EQ(stays->read_until('r'), "r") << boardsim::log_text(p.board);
        EXPECT_TRUE(boardsim::status(p.board).host_open);
        stays.reset();
        ASSERT_TRUE(boardsim::wait_for(
            p.board, [](const boardsim::Status& s) { return !s.host_open; }, patience));
    }
    EXPECT_EQ(boardsim::status(p.board).position, 5);
}

TEST(BoardSim, TellsItsHostsByTheLinesDeviceNotByThePathTheirLinksShow) {
    // Another process holds a node whose /proc link reads as the slave's
    // path (a chroot's or a container's own /dev/pts/N): it is no host, and
    // each host's close and open are still a close and a reset.
    Plugged p(boardsim::Options{});
    ASSERT_NE(p.board, nullptr);
    const std::string slave = boardsim::slave_path(p.board);
    Namesake other(slave);
    if (!other.error().empty()) {
        GTEST_SKIP() << other.error();
    }
    EXPECT_EQ(harness::descriptors_on(other.pid(), slave), 0) << "another node of the same name";
    for (unsigned open = 1; open <= 2; ++open) {
        SCOPED_TRACE("open " + std::to_string(open));
        Client host(p.link);
        ASSERT_TRUE(boardsim::wait_opened(p.board, patience, open));
        EXPECT_EQ(host.read_until('X'), "X");
        host.close_line();
        ASSERT_TRUE(boardsim::wait_for(
            p.board, [](const boardsim::Status& s) { return !s.host_open; }, patience));
    }
}

TEST(BoardSim, ReplacesAStaleLinkRemovesItAtTheEndAndCanWithholdTheReadyByte) {
    harness::TempDir dir;
    std::string link = dir.file("ttyACM0");
    ASSERT_EQ(symlink("/dev/pts/no-such-line", link.c_str()), 0);
    boardsim::Options options;
    options.link = link;
    options.send_ready = false;
    boardsim::Board* board = boardsim::start(options);
    ASSERT_NE(board, nullptr);
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(boardsim::slave_path(board), target);
    {
        Client host(link);
        ASSERT_TRUE(boardsim::wait_opened(board, patience));
        EXPECT_FALSE(boardsim::wait_for(
            board, [](const boardsim::Status& s) { return !s.sent.empty(); }, 300ms));
    }
    boardsim::stop(board);
    EXPECT_FALSE(link_exists(link));

    // A file that is not a link is left alone.
    std::ofstream(dir.file("plain")) << "data";
    options.link = dir.file("plain");
    EXPECT_EQ(boardsim::start(options), nullptr);
    EXPECT_TRUE(link_exists(dir.file("plain")));
}

TEST(BoardSimProgram, RunsUntilSignalledAndPrintsTheFinalPosition) {
    harness::TempDir dir;
    harness::Host program;
    harness::HostOptions o;
    o.exe = harness::board_sim_exe;
    o.args = {"--link", "ttyACM0", "--log", "board.log", "--noise", "5"};
    o.dir = dir.path();
    ASSERT_TRUE(program.start(o));
    ASSERT_TRUE(program.wait_raw("linked at ttyACM0")) << visible(program.raw());
    Client host(dir.file("ttyACM0"));
    ASSERT_EQ(host.read_until('X').size(), 6u);
    for (int code : {22, 21, 24}) {
        ASSERT_TRUE(host.send(static_cast<unsigned char>(code)));
        ASSERT_EQ(host.read_until('r'), "r");
    }
    ASSERT_TRUE(program.signal(SIGTERM));
    auto ended = program.wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->code, 0);
    EXPECT_NE(program.raw().find("final position: 1 step"), std::string::npos)
        << visible(program.raw());
    EXPECT_EQ(program.raw().find("final position: 1 steps"), std::string::npos)
        << visible(program.raw());
    EXPECT_FALSE(link_exists(dir.file("ttyACM0")));
    std::ifstream log(dir.file("board.log"));
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("command 3 done: clockwise 1 step(s), position 1"), std::string::npos)
        << text;

    harness::Host wrong;
    o.args = {"--rate", "fast"};
    ASSERT_TRUE(wrong.start(o));
    auto refused = wrong.wait_exit();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 2);
    EXPECT_NE(wrong.raw().find("usage: board-sim"), std::string::npos);
}

TEST(BoardSimProgram, AHostsCloseAndTheNextOnesOpenReadAtOnceAreACloseAndAReset) {
    // The board is stopped while one host lets go and the next one opens the
    // line, so that it reads the two at once, as a board busy elsewhere does.
    harness::TempDir dir;
    harness::Host program;
    harness::HostOptions o;
    o.exe = harness::board_sim_exe;
    o.args = {"--link", "ttyACM0", "--log", "board.log"};
    o.dir = dir.path();
    ASSERT_TRUE(program.start(o));
    ASSERT_TRUE(program.wait_raw("linked at ttyACM0")) << visible(program.raw());
    auto board_log = [&] {
        std::ifstream log(dir.file("board.log"));
        return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    };
    auto first = std::make_unique<Client>(dir.file("ttyACM0"));
    ASSERT_EQ(first->read_until('X'), "X");
    ASSERT_TRUE(program.signal(SIGSTOP));
    ASSERT_TRUE(harness::eventually([&] { return harness::process_state(program.pid()) == 'T'; }));
    first.reset();
    Client second(dir.file("ttyACM0"));
    ASSERT_TRUE(second.is_open());
    ASSERT_TRUE(program.signal(SIGCONT));
    EXPECT_EQ(second.read_until('X'), "X") << board_log();
    ASSERT_TRUE(second.send(22));
    EXPECT_EQ(second.read_until('r'), "r") << board_log();
    std::string log = board_log();
    std::size_t opened = log.find("(open 1)");
    std::size_t closed = log.find("host closed the line", opened);
    std::size_t again = log.find("(open 2)", closed);
    EXPECT_TRUE(opened != std::string::npos && closed != std::string::npos &&
                again != std::string::npos)
        << "open, close and open again, in that order:\n"
        << log;
    ASSERT_TRUE(program.signal(SIGTERM));
    EXPECT_TRUE(program.wait_exit());
}

} // namespace
