// The emulated controller board as the tests run it; see avr_board.hpp.
#include "harness/avr_board.hpp"
#include "harness/proc.hpp"
#include "posix/retry.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the emulated board as a child process and lets tests watch it through the report file it
// keeps in the test's directory. AvrBoard::start spawns the program and sets up two descriptors, a
// directory watch and a process descriptor, on which wait_report sleeps until the report changes
// or the child ends. check_move builds on this: it compares the report's counters before and after
// a key press on the host. EmulatedChipTest ties the directory, board and host together, skips or
// fails when built files are absent, and prints the evidence after a failure. start must succeed
// before wait_report, stop or tell can be of use.
extern char** environ;

#ifndef AVR_BOARD_EXE
#define AVR_BOARD_EXE ""
#endif

namespace harness {

const char* const avr_board_exe = AVR_BOARD_EXE;

using Clock = std::chrono::steady_clock;

// Digits are read from the start of the value; a value that is present but does not begin with a
// number makes std::stoull throw, unlike a missing name.
std::uint64_t num(const Report& report, const std::string& name) {
    auto it = report.find(name);
    return it == report.end() ? 0 : std::stoull(it->second);
}

std::string text(const Report& report, const std::string& name) {
    auto it = report.find(name);
    return it == report.end() ? "" : it->second;
}

// The result goes to poll as its timeout, where a negative number would mean waiting forever,
// hence the floor of 0. Fractions are cut: 0.9 ms left gives 0.
int left_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

AvrBoard::~AvrBoard() {
    // The guard matters: kill with pid -1 would signal every process the user may signal. The
    // waitpid after it reaps the child, so no zombie stays behind.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) {
        close(pidfd_);
    }
    if (watch_ >= 0) {
        close(watch_);
    }
}

bool AvrBoard::start(const TempDir& dir, const std::string& firmware,
                     const std::vector<std::string>& options) {
    link = dir.file("ttyACM0");
    report_path_ = dir.file("board.report");
    log_path_ = dir.file("board.log");
    // The watch is in place before the child is spawned, so not even its first report can be
    // missed. IN_MOVED_TO reacts to files renamed into the directory, so writes to the log there
    // wake nobody.
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0 || inotify_add_watch(watch_, dir.path().c_str(), IN_MOVED_TO) < 0) {
        return false;
    }
    // Comparing i + 1 with the size keeps an empty list from underflowing and ignores a last
    // "--usb-chip" that has no value.
    for (std::size_t i = 0; i + 1 < options.size(); i++) {
        if (options[i] == "--usb-chip") {
            usb_chip = options[i + 1];
        }
    }
    std::vector<std::string> args = {avr_board_exe, "--link", link, "--report", report_path_};
    args.insert(args.end(), options.begin(), options.end());
    if (!firmware.empty()) {
        args.push_back(firmware);
    }
    // These pointers lead into the strings of args, so args must stay unchanged until posix_spawn
    // has returned.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Runs after the open above, so stdout and stderr share one log file and one file offset.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        // After a failed spawn the content of pid_ is unspecified; -1 keeps the destructor and
        // stop from signalling a stranger.
        pid_ = -1;
        return false;
    }
    // A pidfd becomes readable when the process ends, so one poll can wait for the report and for
    // the child's end together.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    // A board with a USB chip runs from the start: "running" at once.
    return pidfd_ >= 0 && wait_report([](const Report& r) {
               return text(r, "state") == "waiting" || text(r, "state") == "running";
           });
}

Report AvrBoard::report() const {
    Report report;
    std::ifstream file(report_path_);
    std::string line;
    while (std::getline(file, line)) {
        // Splits at the first '=', so "a=b=c" gives the name "a" and the value "b=c". Lines
        // without one are skipped, and a repeated name keeps its last value.
        auto equals = line.find('=');
        if (equals != std::string::npos) {
            report[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return report;
}

// The condition is tested before each sleep, and a rename that happens between the test and poll
// stays queued in the watch, so no change is lost. done may run many times and should have no side
// effects.
bool AvrBoard::wait_report(const std::function<bool(const Report&)>& done, Patience p) {
    auto deadline = Clock::now() + p;
    for (;;) {
        if (done(report())) {
            return true;
        }
        pollfd fds[2] = {{watch_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
        int n = poll(fds, 2, left_ms(deadline));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // On timeout, a poll error or the child's end, the report gets one last look, since the
        // board may have written it just before.
        if (n <= 0 || (fds[1].revents & POLLIN) != 0) {
            return done(report());
        }
        char events[4096];
        // Empties the non-blocking watch before the report is read again; events left in it would
        // make the next poll return at once.
        while (read(watch_, events, sizeof events) > 0) {
        }
    }
}

std::optional<int> AvrBoard::stop(Patience p) {
    if (pid_ <= 0 || ::kill(pid_, SIGTERM) != 0) {
        return std::nullopt;
    }
    pollfd fd = {pidfd_, POLLIN, 0};
    int n = posix::retry([&] { return poll(&fd, 1, static_cast<int>(p.count())); });
    // On a timeout pid_ is kept, so the destructor still kills and reaps the board.
    if (n != 1) {
        return std::nullopt;
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    // The child is reaped and its number may be reused, so it must not be signalled again.
    pid_ = -1;
    if (!WIFEXITED(status)) {
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

bool AvrBoard::tell(const std::string& lines) {
    if (usb_chip.empty()) {
        return false;
    }
    // With O_NONBLOCK, opening a pipe that nobody reads fails at once instead of blocking the
    // test.
    int fd =
        posix::retry([&] { return open(usb_chip.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) {
        return false;
    }
    ssize_t n = posix::retry([&] { return write(fd, lines.data(), lines.size()); });
    close(fd);
    return n == static_cast<ssize_t>(lines.size());
}

std::string AvrBoard::log() const {
    std::ifstream file(log_path_);
    std::stringstream all;
    all << file.rdbuf();
    return all.str();
}

double AvrBoard::cpu_seconds() const {
    return cpu_seconds_of(pid_);
}

const char* pulses_at(int level) {
    return level != 0 ? "pulses_dir_high" : "pulses_dir_low";
}

// Presses the key once only, so steps must be the length that comes right after the current one.
void advance_to(Host& host, std::uint64_t steps) {
    ASSERT_TRUE(host.send("m"));
    ASSERT_TRUE(host.wait_row(3, "current value = " + std::to_string(steps) + " step(s)"));
}

// For {1200, 1} one more acknowledge ends the wait, and the pulse counter must have grown by 1200;
// for {8, 8} it takes eight acknowledges. The wait accepts more than expected, and the exact
// comparisons afterwards catch a surplus.
void check_move(Host& host, AvrBoard& board, const Direction& direction, const MoveLength& length,
                int clockwise_level) {
    SCOPED_TRACE(std::to_string(length.steps) + " step(s) " + direction.name);
    Report before = board.report();
    ASSERT_TRUE(host.send(direction.key));
    ASSERT_TRUE(board.wait_report(
        [&](const Report& r) { return num(r, "acks") >= num(before, "acks") + length.commands; }));
    Report after = board.report();
    // clockwise_level must be 0 or 1: with 1, a counterclockwise move expects level 0.
    int level = direction.clockwise ? clockwise_level : 1 - clockwise_level;
    auto delta = [&](const char* name) { return num(after, name) - num(before, name); };
    EXPECT_EQ(delta("acks"), length.commands);
    EXPECT_EQ(delta("bytes_in"), length.commands);
    EXPECT_EQ(delta(pulses_at(level)), length.steps);
    EXPECT_EQ(delta(pulses_at(1 - level)), 0u);
    EXPECT_EQ(num(after, "dir"), static_cast<std::uint64_t>(level));
}

void EmulatedChipTest::SetUp() {
    if (*avr_board_exe == '\0') {
        SKIP_OR_FAIL() << "avr-board is not built (libsimavr missing)";
    }
}

void EmulatedChipTest::require(const TestBoard& kind, bool boot_loader) {
    require_file("elf", kind.part);
    // Stops at the first skip or failure, so a test reports one cause only.
    if (!HasFatalFailure() && !IsSkipped()) {
        require_file("hex", kind.part);
    }
    if (boot_loader && !HasFatalFailure() && !IsSkipped()) {
        require_file("boot loader", kind.boot_loader);
    }
}

void EmulatedChipTest::require_file(const char* what, const char* of) {
    bool boot_loader = std::string_view(what) == "boot loader";
    // Files that could not be built for want of tools lead to SKIP_OR_FAIL; an empty path although
    // the tools were there is a plain failure.
    if (!built::firmware) {
        SKIP_OR_FAIL() << "the firmware is not built (avr-g++ missing: apt-get install gcc-avr "
                          "binutils-avr avr-libc)";
    } else if (boot_loader && !built::boot_loaders) {
        SKIP_OR_FAIL() << "the boot loaders are not built (arduino-core-avr or avr-gcc missing: "
                          "apt-get install arduino-core-avr gcc-avr)";
    } else if (*built_file(what, of) == '\0') {
        FAIL() << (boot_loader ? "no boot loader "
                               : "no firmware image (" + std::string(what) + ") for the chip ")
               << of
               << ": the build made none (tests/firmware/CMakeLists.txt writes board_files.h "
                  "from the board table and firmware/CMakeLists.txt's properties)";
    }
}

// The screen and report are printed before the host is killed. The board is ended later by its
// destructor, while dir, declared before it, still exists.
void EmulatedChipTest::TearDown() {
    if (HasFailure()) {
        std::cerr << "---- screen ----\n" << host.dump() << "---- board report ----\n";
        for (const auto& [name, value] : board.report()) {
            std::cerr << name << "=" << value << "\n";
        }
        std::cerr << "---- board log ----\n" << board.log();
        show_more();
    }
    host.kill();
}

::testing::AssertionResult EmulatedChipTest::start_board(const TestBoard& kind,
                                                         const std::string& firmware,
                                                         std::vector<std::string> options) {
    // Puts the board kind ahead of the caller's options; options is a copy, so the caller's list
    // is untouched.
    options.insert(options.begin(), {"--board", kind.board});
    if (!board.start(dir, firmware, options)) {
        return ::testing::AssertionFailure() << "the " << kind.name << " did not start\n"
                                             << board.log();
    }
    return ::testing::AssertionSuccess();
}

// A line "160,STEP,1" becomes cycle 160, event "STEP", value 1. Lines with fewer than two commas
// are skipped, but a cycle or value that is not a number throws.
std::vector<TraceEvent> read_trace(const std::string& file) {
    std::vector<TraceEvent> events;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        std::size_t first = line.find(',');
        std::size_t second = line.find(',', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        events.push_back({std::stoull(line.substr(0, first)),
                          line.substr(first + 1, second - first - 1),
                          static_cast<unsigned>(std::stoul(line.substr(second + 1)))});
    }
    return events;
}

} // namespace harness
