// One program at a time on the board's line, end to end: the real program on
// its pseudo-terminal, the simulated board, and the serial tools people
// leave open (picocom, tio), a second copy of the program, a plain flock
// holder and UUCP lock files (minicom's way), each holding the line first or
// finding it held by the program.
//
// A program that finds the line held must keep off it: show that it is in
// use, write nothing, sleep, and take the line once the other one has let go.
// A program that holds the line must keep the others off it, so that no one
// else reads the board's answers.
#include "harness/expect.hpp"
#include "harness/harness.hpp"
#include "harness/peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using harness::PrintTo;
using namespace harness::prelude;
using harness::Host;
using harness::texts::move_line;

// The error rows of a held line and of a missing one.
const std::string in_use = harness::texts::error_line(texts::in_use);
const std::string& unable_to_open = texts::unable_to_open;

using harness::cpu_bound;
using harness::cpu_while_waiting;
using harness::cpu_window;

// The bytes the board received from offset `from` on.
std::vector<unsigned char> received_since(boardsim::Board* board, std::size_t from) {
    std::vector<unsigned char> all = boardsim::received(board);
    return from >= all.size()
               ? std::vector<unsigned char>{}
               : std::vector<unsigned char>(all.begin() + static_cast<long>(from), all.end());
}

// One Cursor right on a program at its menu with move length 1: the board
// gets exactly one clockwise single step more, and its answer.
::testing::AssertionResult moves_once(Host& host, boardsim::Board* board) {
    boardsim::Status before = boardsim::status(board);
    if (!harness::press(host, keys::right) ||
        !boardsim::wait_answered(board, before.answered + 1, harness::patience) ||
        !idle_passes(host, host.raw_size())) {
        return ::testing::AssertionFailure() << "Cursor right was not answered";
    }
    boardsim::Status after = boardsim::status(board);
    std::vector<unsigned char> sent = received_since(board, before.received.size());
    if (sent != std::vector<unsigned char>{24} || after.position != before.position + 1 ||
        after.max_outstanding > 1) {
        return ::testing::AssertionFailure()
               << "the board got " << visible(sent) << ", position " << after.position << " (was "
               << before.position << ")";
    }
    return ::testing::AssertionSuccess();
}

// The reason to skip a test that runs `name` when it is not installed; "" if it is.
std::string missing(const char* name) {
    return harness::find_program(name).empty()
               ? std::string(name) + " is not installed (Debian package " + name + ")"
               : "";
}

// ---- Another program holds the line first -----------------------------------

enum class Holder {
    Picocom,          // picocom: flock
    Tio,              // tio: flock
    SecondCopy,       // the program itself, at its menu
    FlockCommand,     // flock(1) holding a lock on the line, running cat
    LockFile,         // a live process named in LCK..ttyACM0, which it removes when it ends
    LockFileLeftOver, // the same, but its process dies and leaves the file (now stale)
    LockFileOfTarget, // LCK..<pts number>: the name of the device the link leads to
    StaleLockFile,    // LCK..ttyACM0 naming a dead process: no lock at all
};

struct HolderCase {
    const char* name;
    Holder holder;
};

// The program that holds the line in a case, started on a terminal of its own
// in the test's directory.
class HoldingPeer {
  public:
    HoldingPeer(Holder holder, Rig& rig) : holder_(holder), rig_(rig) {}

    // Starts the holder and waits until it holds the line.
    ::testing::AssertionResult start() {
        const std::string dir = rig_.dir.path();
        std::vector<std::string> argv;
        HostOptions o;
        switch (holder_) {
        case Holder::Picocom:
            argv = {harness::find_program("picocom"), "-q", "-b", "115200", "--noreset", "ttyACM0"};
            break;
        case Holder::Tio:
            argv = {harness::find_program("tio"), "ttyACM0"};
            break;
        case Holder::SecondCopy:
            argv = {harness::host_sim_exe};
            break;
        case Holder::FlockCommand:
            argv = {harness::find_program("flock"), "--exclusive", "ttyACM0", "cat"};
            break;
        case Holder::LockFile:
        case Holder::LockFileLeftOver:
        case Holder::LockFileOfTarget:
            argv = {harness::find_program("sleep"), "600"};
            break;
        case Holder::StaleLockFile:
            return harness::write_lock_file(lock_file(), harness::dead_pid())
                       ? ::testing::AssertionSuccess()
                       : ::testing::AssertionFailure() << "cannot write " << lock_file();
        }
        o = harness::program_options(argv);
        o.dir = dir;
        o.stdin_tty = holder_ != Holder::FlockCommand;
        if (!peer_.start(o)) {
            return ::testing::AssertionFailure() << "cannot start " << argv[0];
        }
        bool holds = false;
        switch (holder_) {
        case Holder::Picocom:
        case Holder::Tio:
        case Holder::FlockCommand:
            holds = harness::eventually([&] { return harness::holds_flock(peer_.pid()); });
            break;
        case Holder::SecondCopy:
            holds = first_screen(peer_);
            break;
        case Holder::LockFile:
        case Holder::LockFileLeftOver:
        case Holder::LockFileOfTarget:
            holds = harness::write_lock_file(lock_file(), peer_.pid());
            break;
        case Holder::StaleLockFile:
            break;
        }
        if (!holds) {
            return ::testing::AssertionFailure()
                   << argv[0] << " does not hold the line; its screen:\n"
                   << peer_.dump();
        }
        return ::testing::AssertionSuccess();
    }

    // Ends the holder as its user would, and waits until it has ended.
    ::testing::AssertionResult end() {
        switch (holder_) {
        case Holder::Picocom:
            peer_.send("\x01\x18"); // C-a C-x
            break;
        case Holder::Tio:
            peer_.send("\x14q"); // C-t q
            break;
        case Holder::SecondCopy:
            return leave(peer_);
        case Holder::FlockCommand:
            peer_.close_stdin();
            break;
        case Holder::LockFile:
        case Holder::LockFileOfTarget:
            peer_.kill();
            std::remove(lock_file().c_str());
            return ::testing::AssertionSuccess();
        case Holder::LockFileLeftOver:
            peer_.kill();
            return ::testing::AssertionSuccess();
        case Holder::StaleLockFile:
            return ::testing::AssertionSuccess();
        }
        auto ended = peer_.wait_exit();
        if (!ended) {
            return ::testing::AssertionFailure() << "the holder did not end:\n" << peer_.dump();
        }
        return ::testing::AssertionSuccess();
    }

    Host& host() {
        return peer_;
    }

  private:
    std::string lock_file() const {
        if (holder_ == Holder::LockFileOfTarget) {
            std::string slave = boardsim::slave_path(rig_.board);
            return rig_.dir.file("LCK.." + slave.substr(slave.rfind('/') + 1));
        }
        return rig_.dir.file("LCK..ttyACM0");
    }

    Holder holder_;
    Rig& rig_;
    Host peer_;
};

// The bytes the board received that a host wrote: a line left cooked (flock
// never sets it up) echoes the board's ready byte back to it, which is the
// line's doing, not a write of the program.
long written(const std::vector<unsigned char>& received) {
    return std::count_if(received.begin(), received.end(),
                         [](unsigned char b) { return b != 'X'; });
}

// Waits until a process opens `line` (the program's next try to take it).
bool next_try(const std::string& line) {
    int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, line.c_str(), IN_OPEN) < 0) {
        if (watch >= 0) {
            close(watch);
        }
        return false;
    }
    pollfd p{watch, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, static_cast<int>(harness::patience.count()));
    } while (r < 0 && errno == EINTR);
    close(watch);
    return r == 1;
}

class HeldFirst : public ::testing::TestWithParam<HolderCase> {};

TEST_P(HeldFirst, TheProgramSaysSoKeepsOffTheLineAndTakesItOnceTheOtherHasEnded) {
    const HolderCase& c = GetParam();
    std::string skip = c.holder == Holder::Picocom ? missing("picocom")
                       : c.holder == Holder::Tio   ? missing("tio")
                                                   : "";
    if (!skip.empty()) {
        SKIP_OR_FAIL() << skip;
    }
    const bool holds_the_line = c.holder == Holder::Picocom || c.holder == Holder::Tio ||
                                c.holder == Holder::SecondCopy || c.holder == Holder::FlockCommand;
    if (holds_the_line) {
        SKIP_UNLESS_PROC_SHOWS_PROGRAM(); // the sleep between two tries
    }
    Rig rig;
    ASSERT_TRUE(rig.plug({}));
    HoldingPeer peer(c.holder, rig);
    ASSERT_TRUE(peer.start());
    boardsim::Status held = boardsim::status(rig.board);

    ASSERT_TRUE(rig.start());
    if (c.holder == Holder::StaleLockFile) {
        // A lock file whose process is dead blocks no one.
        ASSERT_TRUE(first_screen(rig.host));
        EXPECT_EQ(occurrences(rig.host.raw(), in_use), 0u);
        EXPECT_TRUE(moves_once(rig.host, rig.board));
        EXPECT_TRUE(leave(rig.host));
        return;
    }
    ASSERT_TRUE(rig.host.wait_raw(texts::waiting_line + "\r\n"));
    std::string raw = rig.host.raw();
    std::size_t message = raw.find(in_use);
    ASSERT_NE(message, std::string::npos) << visible(raw);
    EXPECT_LT(message, raw.find(texts::waiting_line))
        << "the message comes before the waiting line";
    EXPECT_EQ(raw.find(unable_to_open), std::string::npos) << "the line is there, only held";
    EXPECT_EQ(raw.find("term attributes"), std::string::npos) << "a held line is not set up";

    // While the other holds the line: silent tries, no CPU to speak of,
    // nothing written to the board.
    std::size_t shown = rig.host.raw_size();
    double cpu = cpu_while_waiting(rig.host, cpu_window);
    ASSERT_GE(cpu, 0) << "the program ended while the line was held";
    EXPECT_LT(cpu, cpu_bound) << "CPU seconds in " << cpu_window.count() << " ms of waiting";
    RecordProperty("cpu_ms_in_1500ms_held", std::to_string(cpu * 1000));
    EXPECT_EQ(rig.host.raw_size(), shown)
        << "written while the line was held: " << visible(rig.host.raw().substr(shown));
    boardsim::Status waiting = boardsim::status(rig.board);
    EXPECT_EQ(written(waiting.received), written(held.received))
        << "the program wrote to the board";
    if (c.holder == Holder::LockFile || c.holder == Holder::LockFileLeftOver ||
        c.holder == Holder::LockFileOfTarget) {
        EXPECT_EQ(waiting.opens, 0u) << "a line that a lock file claims is not even opened";
    }

    if (holds_the_line) {
        // A holder of the line quits between two of the program's tries.
        // Quitting in the instant of a try, the holder could let go between
        // the program's open and its lock (tio unlocks, then closes): the
        // program would then keep a line that was never closed, and a board
        // (real or simulated) is not reset by such an open and sends no new
        // ready byte. So the program is held (SIGSTOP) once a try is over
        // and it has just begun its sleep before the next, until the holder
        // has ended: on a loaded machine a holder can take longer than a
        // try's period to quit. (The try itself is out of sight: a line held
        // with TIOCEXCL refuses the open of a program that is not root.) And
        // flock never sets the line up, so the ready byte the board sent it
        // waits in its line buffer until it closes; a real port drops it at
        // that close, the simulated board once it has seen the close.
        ASSERT_TRUE(harness::wait_fresh_sleep(rig.host.pid(), harness::is_bare_sleep))
            << "no sleep between two tries seen: " << harness::syscall_of(rig.host.pid());
        ASSERT_TRUE(rig.host.signal(SIGSTOP));
        ASSERT_TRUE(
            harness::eventually([&] { return harness::process_state(rig.host.pid()) == 'T'; }));
    }
    auto ending = Clock::now(); // the holder's user quits it
    ASSERT_TRUE(peer.end());
    if (holds_the_line) {
        // Going on once the board has seen the holder's close, as a real
        // port has closed by the time its holder has ended.
        ASSERT_TRUE(boardsim::wait_for(
            rig.board, [](const boardsim::Status& st) { return !st.host_open; },
            harness::patience));
        ASSERT_TRUE(rig.host.signal(SIGCONT));
    }
    ASSERT_TRUE(rig.host.wait_raw(texts::title, shown));
    auto menu_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ending);
    RecordProperty("peer_end_to_menu_ms", std::to_string(menu_ms.count()));
    std::fprintf(stderr,
                 "%s: menu %lld ms after the holder was quit; %.1f ms CPU in %lld ms held\n",
                 c.name, static_cast<long long>(menu_ms.count()), cpu * 1000,
                 static_cast<long long>(cpu_window.count()));
    ASSERT_TRUE(first_screen(rig.host));
    EXPECT_LT(menu_ms, 3000ms) << "the line is tried again about twice a second";
    EXPECT_EQ(occurrences(rig.host.raw(), in_use), 1u) << "shown once, when first found held";
    EXPECT_TRUE(moves_once(rig.host, rig.board));
    EXPECT_TRUE(leave(rig.host));
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldFirst,
    ::testing::Values(HolderCase{"Picocom", Holder::Picocom}, HolderCase{"Tio", Holder::Tio},
                      HolderCase{"SecondCopyOfTheProgram", Holder::SecondCopy},
                      HolderCase{"FlockCommand", Holder::FlockCommand},
                      HolderCase{"LiveLockFile", Holder::LockFile},
                      HolderCase{"LockFileLeftByADeadHolder", Holder::LockFileLeftOver},
                      HolderCase{"LiveLockFileOfTheLinksTarget", Holder::LockFileOfTarget},
                      HolderCase{"StaleLockFileDoesNotBlock", Holder::StaleLockFile}),
    case_name<HolderCase>);

// ---- Lock files that claim nothing ------------------------------------------------

// What stands at LCK..ttyACM0.
enum class LockKind {
    Text,      // a file holding `text`
    Directory, // a directory of that name: its read fails (EISDIR)
    Fifo,      // a FIFO that no one writes to: an open that waits would hang
};

struct OddLockCase {
    const char* name;
    LockKind kind;
    std::string text;
};

class OddLockFile : public ::testing::TestWithParam<OddLockCase> {};

// A lock file names its holder's pid as text; one that names no process that
// could hold the port blocks no one. Taken as a pid, 0 and -1 would name the
// program's own process group and every process there is, and 2^32 + 1 cut to
// 32 bits is 1, the init process (a number beyond every integer saturates to
// LONG_MAX, which cut to 32 bits is -1): kill(pid, 0) succeeds for each.
// 4194305 is above the largest pid the kernel ever gives (2^22).
TEST_P(OddLockFile, DoesNotBlockThePort) {
    const OddLockCase& c = GetParam();
    Rig rig;
    ASSERT_TRUE(rig.plug({}));
    const std::string path = rig.dir.file("LCK..ttyACM0");
    switch (c.kind) {
    case LockKind::Text: {
        std::FILE* f = std::fopen(path.c_str(), "we");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(c.text.data(), 1, c.text.size(), f), c.text.size());
        ASSERT_EQ(std::fclose(f), 0);
        break;
    }
    case LockKind::Directory:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        break;
    case LockKind::Fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        break;
    }
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(first_screen(rig.host)) << rig.host.dump();
    EXPECT_EQ(occurrences(rig.host.raw(), in_use), 0u);
    EXPECT_TRUE(moves_once(rig.host, rig.board));
    EXPECT_TRUE(leave(rig.host));
    if (c.kind == LockKind::Text) {
        // Not the program's to change: it writes no lock file.
        std::FILE* f = std::fopen(path.c_str(), "re");
        ASSERT_NE(f, nullptr);
        std::string now(c.text.size() + 1, '\0');
        now.resize(std::fread(now.data(), 1, now.size(), f));
        std::fclose(f);
        EXPECT_EQ(now, c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Locks, OddLockFile,
    ::testing::Values(OddLockCase{"Empty", LockKind::Text, ""},
                      OddLockCase{"NotANumber", LockKind::Text, "minicom\n"},
                      OddLockCase{"WhitespaceOnly", LockKind::Text, "  \t \n \n"},
                      OddLockCase{"Zero", LockKind::Text, "         0\n"},
                      OddLockCase{"MinusOne", LockKind::Text, "        -1\n"},
                      OddLockCase{"Negative", LockKind::Text, "     -4711\n"},
                      OddLockCase{"TwoToThe32PlusOne", LockKind::Text, "4294967297\n"},
                      OddLockCase{"BeyondEveryInteger", LockKind::Text,
                                  "99999999999999999999999999\n"},
                      OddLockCase{"AboveThePidRange", LockKind::Text, "   4194305\n"},
                      OddLockCase{"ADirectory", LockKind::Directory, ""},
                      OddLockCase{"AFifoNoOneWrites", LockKind::Fifo, ""}),
    case_name<OddLockCase>);

// ---- Another user's lock -----------------------------------------------------------

// An operator who is not root meets lock files of other users' programs: the
// lock names a live process, and kill(pid, 0) fails with EPERM, not ESRCH. That
// process holds the port all the same; once it has ended, its file left behind
// is stale and blocks no one.
TEST(OtherUsersLockAsRoot, ALiveProcessOfAnotherUserHoldsThePortUntilItEnds) {
    SKIP_UNLESS_ROOT("to run a program as another user");
    if (harness::find_program("setpriv").empty()) {
        SKIP_OR_FAIL() << "setpriv is not installed (Debian package util-linux)";
    }
    Rig rig;
    ASSERT_TRUE(rig.plug({}));
    ASSERT_TRUE(harness::open_to_all(rig.dir.path(), boardsim::slave_path(rig.board)));
    Host holder; // root's process, named in the lock file
    HostOptions h = harness::program_options({harness::find_program("sleep"), "600"});
    h.dir = rig.dir.path();
    ASSERT_TRUE(holder.start(h));
    const std::string lock = rig.dir.file("LCK..ttyACM0");
    ASSERT_TRUE(harness::write_lock_file(lock, holder.pid()));
    ASSERT_EQ(chmod(lock.c_str(), 0644), 0);

    std::string exe = harness::copy_for_all(harness::host_sim_exe, rig.dir.path());
    ASSERT_FALSE(exe.empty()) << "the program could not be copied for the other user";
    HostOptions o = harness::program_options(harness::as_nobody({exe}));
    o.dir = rig.dir.path();
    ASSERT_TRUE(rig.start(o));
    ASSERT_TRUE(rig.host.wait_raw(texts::waiting_line + "\r\n")) << rig.host.dump();
    EXPECT_EQ(occurrences(rig.host.raw(), in_use), 1u) << visible(rig.host.raw());
    std::size_t shown = rig.host.raw_size();
    double cpu = cpu_while_waiting(rig.host, 1000ms);
    ASSERT_GE(cpu, 0) << "the program ended while the line was held";
    EXPECT_LT(cpu, cpu_bound);
    EXPECT_EQ(rig.host.raw_size(), shown) << "written while the line was held";
    EXPECT_EQ(boardsim::status(rig.board).opens, 0u) << "a line a lock file claims is not opened";

    holder.kill(); // the file stays, now stale
    ASSERT_TRUE(rig.host.wait_raw(texts::title, shown));
    ASSERT_TRUE(first_screen(rig.host));
    EXPECT_EQ(occurrences(rig.host.raw(), in_use), 1u);
    EXPECT_TRUE(moves_once(rig.host, rig.board));
    EXPECT_TRUE(leave(rig.host));
}

// No device at start-up, then one that appears already held: the set-up
// failures of a missing device first, then the in-use message, once.
TEST(HeldLater, ADeviceThatAppearsHeldIsReportedOnceAndTakenWhenFreed) {
    Rig rig;
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.host.wait_raw(texts::waiting_line + "\r\n"));
    EXPECT_EQ(occurrences(rig.host.raw(), unable_to_open), 1u);

    boardsim::Options b;
    b.link = "elsewhere"; // held before it shows at the program's port
    ASSERT_TRUE(rig.plug(b));
    Host holder;
    HostOptions o = harness::program_options(
        {harness::find_program("flock"), "--exclusive", rig.dir.file("elsewhere"), "cat"});
    o.dir = rig.dir.path();
    o.stdin_tty = false;
    ASSERT_TRUE(holder.start(o));
    ASSERT_TRUE(harness::eventually([&] { return harness::holds_flock(holder.pid()); }));
    std::size_t from = rig.host.raw_size();
    ASSERT_EQ(symlink(boardsim::slave_path(rig.board).c_str(), rig.dir.file("ttyACM0").c_str()), 0);
    // The message whole, to its line end, before the quiet is measured.
    ASSERT_TRUE(rig.host.wait_raw(in_use + "\r\n", from));
    std::size_t shown = rig.host.raw_size();
    double cpu = cpu_while_waiting(rig.host, 1000ms);
    ASSERT_GE(cpu, 0);
    EXPECT_LT(cpu, cpu_bound);
    EXPECT_EQ(rig.host.raw_size(), shown) << "written again while the line stayed held";
    EXPECT_EQ(written(boardsim::received(rig.board)), 0);

    // Quit right after one of the program's tries: flock leaves the line
    // cooked, and the ready byte the board sent it must be dropped at its
    // close before the program's next try.
    ASSERT_TRUE(next_try(boardsim::slave_path(rig.board)));
    holder.close_stdin();
    ASSERT_TRUE(holder.wait_exit());
    ASSERT_TRUE(first_screen(rig.host));
    EXPECT_EQ(occurrences(rig.host.raw(), in_use), 1u);
    EXPECT_EQ(occurrences(rig.host.raw(), unable_to_open), 1u) << "later tries are silent";
    EXPECT_TRUE(moves_once(rig.host, rig.board));
    EXPECT_TRUE(leave(rig.host));
}

// ---- The program holds the line: the others keep off -------------------------

struct OtherCase {
    const char* name;
    const char* program; // "" for the program itself
    std::vector<std::string> args;
    bool as_nobody;   // run as a user without CAP_SYS_ADMIN: TIOCEXCL refuses the open
    std::string says; // what it shows
    int status;       // its exit status; -1: it keeps waiting
    // Run as a user who is not root, a tool that meets the lock as root meets
    // TIOCEXCL first, as another user does: what it shows then ("": it needs
    // root to meet the lock: its case is in OthersAsRoot).
    std::string says_without_root = "";
};

class HeldByTheProgram : public ::testing::TestWithParam<OtherCase> {};

TEST_P(HeldByTheProgram, OthersAreRefusedAndTheProgramKeepsEveryAnswer) {
    const OtherCase& c = GetParam();
    std::string exe =
        c.program[0] == '\0' ? harness::host_sim_exe : harness::find_program(c.program);
    if (exe.empty()) {
        SKIP_OR_FAIL() << c.program << " is not installed (Debian package " << c.program << ")";
    }
    if (c.as_nobody) {
        SKIP_UNLESS_ROOT("to run a program as another user");
        if (harness::find_program("setpriv").empty()) {
            SKIP_OR_FAIL() << "setpriv is not installed (Debian package util-linux)";
        }
    }
    const bool refused_open = !c.as_nobody && c.program[0] != '\0' && !harness::running_as_root();
    if (refused_open && c.says_without_root.empty()) {
        SKIP_UNLESS_ROOT(std::string("for ") + c.program + " to get past TIOCEXCL to the lock");
    }
    const std::string& says = refused_open ? c.says_without_root : c.says;
    Rig rig(boardsim::Options{});
    ASSERT_TRUE(first_screen(rig.host));
    if (c.as_nobody) {
        // The other user must be able to reach the line: only TIOCEXCL stops it.
        ASSERT_TRUE(harness::open_to_all(rig.dir.path(), boardsim::slave_path(rig.board)));
    }
    std::size_t before = boardsim::received(rig.board).size();

    if (c.as_nobody && c.program[0] == '\0') {
        exe = harness::copy_for_all(exe, rig.dir.path());
        ASSERT_FALSE(exe.empty()) << "the program could not be copied for the other user";
    }
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    if (c.as_nobody) {
        argv = harness::as_nobody(argv);
    }
    Host other;
    HostOptions o = harness::program_options(argv);
    o.dir = rig.dir.path();
    ASSERT_TRUE(other.start(o));
    ASSERT_TRUE(other.wait_raw(says)) << "its screen:\n" << other.dump();
    if (c.status >= 0) {
        auto ended = other.wait_exit();
        ASSERT_TRUE(ended);
        EXPECT_TRUE(ended->exited);
        EXPECT_EQ(ended->code, c.status);
    } else {
        // A second copy waits for the line, silently and without spinning.
        ASSERT_TRUE(other.wait_raw(texts::waiting_line + "\r\n"));
        std::size_t shown = other.raw_size();
        double cpu = cpu_while_waiting(other, 1000ms);
        ASSERT_GE(cpu, 0);
        EXPECT_LT(cpu, cpu_bound);
        EXPECT_EQ(other.raw_size(), shown);
        EXPECT_EQ(occurrences(other.raw(), texts::title), 0u) << "the second copy got a menu";
    }
    EXPECT_EQ(boardsim::received(rig.board).size(), before) << "the other wrote to the board";
    EXPECT_EQ(harness::descriptors_on(rig.host.pid(), boardsim::slave_path(rig.board)), 1);

    // The board's answers all reach the program that holds the line.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(moves_once(rig.host, rig.board)) << "move " << i + 1;
    }
    EXPECT_TRUE(leave(rig.host));
    if (other.running()) {
        // The waiting copy takes the line once it is free.
        ASSERT_TRUE(first_screen(other));
        EXPECT_TRUE(moves_once(other, rig.board));
        EXPECT_TRUE(leave(other));
    }
}

// The tools' own messages when they find the line taken (picocom 3.1, tio 2.5).
// Refused the open, tio 2.5 says nothing and waits for the device: it needs
// root to get past TIOCEXCL to the lock, and runs with the cases that need
// root for another user (OthersAsRoot).
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Others, HeldByTheProgram,
    ::testing::Values(
        OtherCase{"Picocom", "picocom", {"-q", "--noreset", "ttyACM0"}, false,
                  "FATAL: cannot lock ttyACM0: Resource temporarily unavailable", 1,
                  "FATAL: cannot open ttyACM0: Device or resource busy"},
        OtherCase{"SecondCopyOfTheProgram", "", {}, false, in_use, -1}),
    case_name<OtherCase>);
INSTANTIATE_TEST_SUITE_P(
    OthersAsRoot, HeldByTheProgram,
    ::testing::Values(
        OtherCase{"Tio", "tio", {"ttyACM0"}, false,
                  "Error: Device file is locked by another process", 1},
        // As another user the open itself fails (EBUSY) while the program
        // holds the line exclusive (TIOCEXCL). On a pty the flag outlives
        // its holder for as long as the master is open; the simulated board
        // clears it when the host closes the line, so that the waiting copy
        // gets the line once the first has ended.
        OtherCase{"SecondCopyAsAnotherUser", "", {}, true, in_use, -1},
        OtherCase{"PicocomAsAnotherUser", "picocom", {"-q", "--noreset", "ttyACM0"}, true,
                  "FATAL: cannot open ttyACM0: Device or resource busy", 1},
        OtherCase{"PlainOpenAsAnotherUser", "sh", {"-c", "exec 3<>ttyACM0"}, true,
                  "ttyACM0: Device or resource busy", 2}),
    case_name<OtherCase>);
// clang-format on

// On a pty, TIOCEXCL stays set after its holder has closed the line for as
// long as the master is open (on a real port it goes at the last close). The
// simulated board keeps its master open between sessions and clears the flag
// when the host closes the line, as a real port would lose it.
TEST(ExclusiveLineAsRoot, AfterOneSessionAnotherUserGetsTheLine) {
    SKIP_UNLESS_ROOT("to run a program as another user");
    if (harness::find_program("setpriv").empty()) {
        SKIP_OR_FAIL() << "setpriv is not installed (Debian package util-linux)";
    }
    Rig rig(boardsim::Options{});
    ASSERT_TRUE(harness::open_to_all(rig.dir.path(), boardsim::slave_path(rig.board)));
    ASSERT_TRUE(first_screen(rig.host));
    ASSERT_TRUE(moves_once(rig.host, rig.board));
    ASSERT_TRUE(leave(rig.host));
    ASSERT_TRUE(boardsim::wait_for(
        rig.board, [](const boardsim::Status& s) { return !s.host_open; }, harness::patience));

    Host again;
    std::string exe = harness::copy_for_all(harness::host_sim_exe, rig.dir.path());
    ASSERT_FALSE(exe.empty()) << "the program could not be copied for the other user";
    HostOptions o = harness::program_options(harness::as_nobody({exe}));
    o.dir = rig.dir.path();
    ASSERT_TRUE(again.start(o));
    ASSERT_TRUE(first_screen(again)) << again.dump();
    EXPECT_EQ(occurrences(again.raw(), in_use), 0u);
    EXPECT_TRUE(moves_once(again, rig.board));
    EXPECT_TRUE(leave(again));
}

// ---- Two copies started together ----------------------------------------------

TEST(TwoCopies, StartedTogetherExactlyOneGetsTheLineAndEveryKeyOfItMovesTheMotor) {
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Rig rig;
        boardsim::Options b;
        b.steps_per_second = 4000;
        ASSERT_TRUE(rig.plug(b));
        Host second;
        HostOptions o;
        o.dir = rig.dir.path();
        ASSERT_TRUE(rig.start());
        ASSERT_TRUE(second.start(o));
        Host* copies[2] = {&rig.host, &second};

        // One shows the menu, the other says the line is in use.
        int winner = -1;
        ASSERT_TRUE(harness::eventually([&] {
            for (int i = 0; i < 2; ++i) {
                if (copies[i]->raw().find(texts::title) != std::string::npos) {
                    winner = i;
                    return true;
                }
            }
            return false;
        }));
        Host& first = *copies[winner];
        Host& other = *copies[1 - winner];
        SCOPED_TRACE(winner == 0 ? "the copy started first got the line"
                                 : "the copy started second got the line");
        ASSERT_TRUE(first_screen(first));
        ASSERT_TRUE(other.wait_raw(in_use)) << other.dump();
        ASSERT_TRUE(other.wait_raw(texts::waiting_line + "\r\n"));
        EXPECT_EQ(occurrences(other.raw(), texts::title), 0u) << "both got the menu";

        // Every key of the first moves the motor as asked: 1, then 8 and
        // 16 steps, each one command per step, each answered before the next.
        long expected = 0;
        std::size_t commands = 0;
        long length = 1;
        for (auto [steps, key] : {std::pair{1L, keys::right}, std::pair{8L, keys::left},
                                  std::pair{16L, keys::right}, std::pair{16L, keys::right}}) {
            while (length != steps) {
                length = length == 1 ? 8 : 16;
                ASSERT_TRUE(first.send("m"));
                ASSERT_TRUE(first.wait_row(3, move_line(length))) << first.dump();
            }
            expected += key == keys::right ? steps : -steps;
            commands += static_cast<std::size_t>(steps);
            ASSERT_TRUE(first.send(key));
            ASSERT_TRUE(
                boardsim::wait_answered(rig.board, static_cast<long>(commands), harness::patience))
                << "the copy with the line:\n"
                << first.dump() << "the other:\n"
                << other.dump();
            ASSERT_TRUE(idle_passes(first, first.raw_size()));
            EXPECT_EQ(boardsim::position(rig.board), expected);
        }
        boardsim::Status s = boardsim::status(rig.board);
        EXPECT_EQ(s.received.size(), commands) << visible(s.received);
        EXPECT_EQ(s.max_outstanding, 1);
        EXPECT_EQ(s.opens, 1u);
        EXPECT_EQ(occurrences(other.raw(), texts::title), 0u);
        EXPECT_TRUE(leave(first));
        // The other copy then gets the line: neither hangs.
        ASSERT_TRUE(first_screen(other));
        EXPECT_TRUE(moves_once(other, rig.board));
        EXPECT_TRUE(leave(other));
        if (HasFailure()) {
            break;
        }
    }
}

} // namespace
