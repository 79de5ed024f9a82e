// The emulated boards as they are sold: the Uno (Optiboot), the Mega 2560
// (stk500v2) and the Nano with the old boot loader (ATmegaBOOT at 57600),
// each boot loader in its locked boot section, a reset whenever the port
// goes from no opener to one (as DTR resets a real board) or, with the
// board's USB chip told what the host's driver set, whenever DTR goes from
// off to on, the boot loader's wait held to the wall clock, the firmware
// flashed through it with avrdude as each board's users flash it, and bytes
// garbled both ways when the host's line coding is not the board's. The
// cases that every board shares run over one table of boards
// (harness::Boards); the Uno's boot loader's answers and the Mega's boot
// loader's traps have cases of their own.
//
// What the boot loader does with bytes that are not its protocol (measured
// here): every byte that arrives without a framing error restarts its 1 s
// watchdog time-out. A byte that is not one of its commands ('0', 'A', 'B',
// 'E', 'P', 'Q', 'U', 'V', 'd', 't', 'u') is taken as an unknown command, and
// the byte after it must be CRC_EOP (0x20); any other byte sets the watchdog
// to 16 ms and waits for the reset, which starts the application. The step
// commands (13..24) are none of its commands, so they never reach the
// application and never move the motor; noise ends the window early on a
// real chip (16 ms after the second byte). libsimavr 1.6 takes a new watchdog
// period only at the next watchdog reset instruction, which that wait never
// runs, so here the application starts 1 s after the last byte instead. A
// GET_SYNC ("0 ") is answered with INSYNC, OK (0x14 0x10), which the host,
// waiting for "X", reads and ignores. avrdude itself, right after its open,
// sends GET_SYNC until the boot loader answers INSYNC, OK (three times here)
// and only then starts its session; bytes another process wrote meanwhile
// would be taken by the boot loader in the same way as above.
//
// The Mega's boot loader (stk500v2, measured here): after a reset it waits
// about 0.78 s for a byte, then starts the firmware (its "X" 0.83 s after
// the reset). Any byte in that wait starts its STK500v2 session, which
// starts the firmware only 5 s after the last byte; three '!' among the
// first bytes open its monitor, which never times out. The program sends
// nothing before "X", so its own bytes trigger neither; another process's
// bytes (ModemManager's "AT" probes) delay the "X".
//
// The old Nano's boot loader (ATmegaBOOT, measured here): after a reset it
// flashes the LED (0.2 s), then waits 1.125 s for a byte (its "X" 1.33 s
// after the reset); each byte it does not know restarts that wait, the
// fifth starts the firmware at once, and its 'Q' does nothing, so the
// firmware starts 1.125 s after avrdude has closed the port. Its USART
// runs at 57600 (58824) baud, the firmware's at 115200 (117647).
#include "harness/avr_board.hpp"
#include "harness/expect.hpp"
#include "harness/harness.hpp"
#include "harness/peers.hpp"
#include "harness/syscalls.hpp"

#include "firmware/settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace harness::prelude;
using harness::AvrBoard;
using harness::Directions;
using harness::num;
using harness::Patience;
using harness::patience;
using harness::pulses_at;
using harness::Report;
using harness::TestBoard;
using harness::text;

// The board's users' flashing command (the README's for an Uno), but for -P
// (the test's link) and the file, given relative to the test's directory.
// clang-format off
std::vector<std::string> flash_command(const TestBoard& kind, const std::string& hex) {
    return {AVRDUDE_EXE, "-p", kind.part, "-c", kind.programmer, "-P", "./ttyACM0",
            "-b", kind.baud, "-D", "-U", "flash:w:" + hex + ":i"};
}
// clang-format on

// An Intel hex file of count bytes of value at address, in records of 16,
// with an extended linear address record before each 64 KiB.
std::string ihex(std::uint32_t address, std::size_t count, std::uint8_t value) {
    std::string out;
    char line[64];
    std::uint32_t segment = 0;
    for (std::size_t at = 0; at < count; at += 16) {
        std::size_t n = count - at < 16 ? count - at : 16;
        auto where = static_cast<std::uint32_t>(address + at);
        if (where >> 16 != segment) {
            segment = where >> 16;
            unsigned sum = 2 + 4 + ((segment >> 8) & 0xff) + (segment & 0xff);
            std::snprintf(line, sizeof line, ":02000004%04X%02X\n", segment,
                          (0x100 - (sum & 0xff)) & 0xff);
            out += line;
        }
        unsigned sum = static_cast<unsigned>(n) + ((where >> 8) & 0xff) + (where & 0xff);
        std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(n),
                      static_cast<unsigned>(where & 0xffff));
        out += line;
        for (std::size_t i = 0; i < n; i++) {
            std::snprintf(line, sizeof line, "%02X", value);
            out += line;
            sum += value;
        }
        std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xff)) & 0xff);
        out += line;
    }
    return out + ":00000001FF\n";
}

// Reads bytes from fd until byte has come (it ends the result); nothing when
// it did not come in time or the line failed.
std::optional<std::string> read_until(int fd, char byte, Patience p = patience) {
    auto deadline = Clock::now() + p;
    std::string got;
    for (;;) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n == 1) {
            got += c;
            if (c == byte) {
                return got;
            }
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return std::nullopt;
        }
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, harness::left_ms(deadline)) == 0) {
            return std::nullopt;
        }
    }
}

// An emulated board (the Uno unless a case says which) in the test's
// directory, with a raw client for its port and avrdude at hand.
class BoardBoot : public harness::EmulatedChipTest {
  protected:
    void SetUp() override {
        // The boot loader's wait and avrdude's STK500 time-outs are fixed in
        // wall-clock time; under qemu-user the emulated chip runs well below
        // real time, and they time out there whenever the machine is busy.
        if (!harness::proc_shows_program()) {
            GTEST_SKIP() << "the emulated chip runs below real time under qemu-user, and the "
                            "boot loader's and avrdude's time-outs are fixed: needs a native build";
        }
        EmulatedChipTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        require({kind->boot_hex, kind->elf, kind->hex});
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The users' command names the file in build/firmware/.
        std::filesystem::create_directories(dir.file("build/firmware"));
        std::filesystem::create_symlink(kind->hex, dir.file(flash_file()));
    }

    void show_more() override {
        if (second.started()) {
            std::cerr << "---- screen of the second run ----\n" << second.dump();
        }
        std::cerr << "---- avrdude ----\n" << avrdude_out_;
    }

    void TearDown() override {
        EmulatedChipTest::TearDown();
        if (port_ >= 0) {
            close(port_);
        }
        second.kill();
    }

    // The firmware's .hex as the users' command names it.
    std::string flash_file() const {
        return "build/firmware/" + std::filesystem::path(kind->hex).filename().string();
    }

    // Whether avrdude is installed.
    static bool need_avrdude() {
        return *AVRDUDE_EXE != '\0';
    }

    // Starts the board with its boot loader and, with_firmware, the
    // firmware already in its application section.
    void boot_board(bool with_firmware) {
        ASSERT_TRUE(
            start_board(*kind, with_firmware ? kind->elf : "", {"--bootloader", kind->boot_hex}));
    }

    // Runs avrdude's flashing command for hex in the test's directory; its
    // exit status, or nothing when it did not end in time (it is killed).
    std::optional<int> avrdude(const std::string& hex, Patience p = patience * 3) {
        return avrdude_wait(avrdude_start(hex), p);
    }

    // Starts avrdude's flashing command for hex in the test's directory
    // (with erase_first, without its -D: a chip erase before the write); its
    // process id, -1 when it cannot be started.
    pid_t avrdude_start(const std::string& hex, bool erase_first = false) {
        std::vector<std::string> args = flash_command(*kind, hex);
        if (erase_first) {
            std::erase(args, std::string("-D"));
        }
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        std::string out = dir.file("avrdude.out");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return failed == 0 ? pid : -1;
    }

    // Waits for the avrdude started as pid; its exit status, or nothing when
    // it did not end in time (it is killed).
    std::optional<int> avrdude_wait(pid_t pid, Patience p = patience * 3) {
        if (pid < 0) {
            return std::nullopt;
        }
        std::string out = dir.file("avrdude.out");
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        pollfd fd = {pidfd, POLLIN, 0};
        int n;
        do {
            n = poll(&fd, 1, static_cast<int>(p.count()));
        } while (n < 0 && errno == EINTR);
        if (n != 1) {
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        close(pidfd);
        std::ifstream file(out);
        std::stringstream all;
        all << file.rdbuf();
        avrdude_out_ = all.str();
        if (n != 1 || !WIFEXITED(status)) {
            return std::nullopt;
        }
        return WEXITSTATUS(status);
    }

    // Starts the host (a run of it) in the test's directory.
    void start_host(harness::Host& run) {
        harness::HostOptions options;
        options.dir = dir.path();
        ASSERT_TRUE(run.start(options));
    }

    // Opens the port as a plain client.
    void open_port() {
        port_ = open(board.link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(port_, 0) << std::strerror(errno);
    }

    // Takes a copy of the descriptor the running program `run` holds on the
    // port: a new open would meet its TIOCEXCL, which only root gets past.
    void share_port(const harness::Host& run) {
        std::error_code error;
        std::string line = std::filesystem::canonical(board.link, error).string();
        ASSERT_FALSE(error) << board.link << ": " << error.message();
        port_ = harness::copy_descriptor(run.pid(), line);
        ASSERT_GE(port_, 0) << line << ": " << std::strerror(errno);
    }

    // Waits until the board has seen the host close the port, and so has
    // made the line no longer exclusive.
    bool board_saw_close() {
        return board.wait_report([](const Report& r) { return text(r, "host") == "closed"; });
    }

    void close_port() {
        close(port_);
        port_ = -1;
    }

    // Reads bytes from the port until byte has come (it ends the result).
    std::optional<std::string> read_until(char byte, Patience p = patience) {
        return ::read_until(port_, byte, p);
    }

    // Writes bytes to the port in one write.
    bool write_bytes(const std::string& bytes) {
        ssize_t n;
        do {
            n = write(port_, bytes.data(), bytes.size());
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(bytes.size());
    }

    // Starts the host and measures the time from its start to the firmware's
    // next "X" at the board; waits for the menu too.
    double host_open_to_ready(harness::Host& run) {
        std::uint64_t ready = num(board.report(), "ready");
        auto begin = Clock::now();
        start_host(run);
        EXPECT_TRUE(board.wait_report([&](const Report& r) { return num(r, "ready") > ready; }));
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        EXPECT_TRUE(run.wait_row(3, "current value = 1 step(s)"));
        return seconds;
    }

    // The pulses the motor has got so far.
    std::uint64_t pulses() {
        Report r = board.report();
        return num(r, "pulses_dir_low") + num(r, "pulses_dir_high");
    }

    const TestBoard* kind = &harness::Uno;
    harness::Host second; // a later run of the host on the same board
    int port_ = -1;
    std::string avrdude_out_;
};

// The cases every board shares, run once for each.
class EveryBoard : public BoardBoot, public ::testing::WithParamInterface<TestBoard> {
  protected:
    void SetUp() override {
        kind = &GetParam();
        BoardBoot::SetUp();
    }
};

// The path of an owner of a real board: avrdude writes the firmware through
// the boot loader into an empty application section and verifies it; the
// host then finds the board ready on the same line, and every move length of
// the cycle in both directions gives exactly its pulses on the board's STEP
// and DIR pins and one "r" each, the driver enabled all along.
TEST_P(EveryBoard, AvrdudeFlashesTheFirmwareAndTheHostMovesEveryLength) {
    if (!need_avrdude()) {
        SKIP_OR_FAIL() << "avrdude is not installed (apt-get install avrdude)";
    }
    ASSERT_NO_FATAL_FAILURE(boot_board(false));
    Report wired = board.report();
    EXPECT_EQ(text(wired, "step_pin"), kind->step);
    EXPECT_EQ(text(wired, "dir_pin"), kind->dir);
    EXPECT_EQ(text(wired, "enable_pin"), kind->enable);
    auto begin = Clock::now();
    std::optional<int> status = avrdude(flash_file());
    double flash = std::chrono::duration<double>(Clock::now() - begin).count();
    ASSERT_EQ(status, std::optional<int>(0));
    EXPECT_NE(avrdude_out_.find("bytes of flash verified"), std::string::npos);
    std::cout << kind->name << ": one avrdude flash " << flash << " s\n";
    RecordProperty("avrdude_seconds", std::to_string(flash));
    // Leaving programming mode starts the application: its "X" goes nowhere.
    ASSERT_TRUE(board.wait_report([](const Report& r) { return num(r, "ready") == 1; }));
    EXPECT_EQ(num(board.report(), "spm_refused"), 0u);
    EXPECT_GT(num(board.report(), "boot_out"), 646u) << "the read-back went past the counts";

    ASSERT_NO_FATAL_FAILURE(start_host(host));
    ASSERT_TRUE(host.wait_row(3, "current value = 1 step(s)"));
    EXPECT_EQ(text(board.report(), "enable"), "0");
    std::uint64_t moved = 0;
    bool first = true;
    for (const harness::MoveLength& length : harness::Cycle) {
        if (!first) {
            ASSERT_NO_FATAL_FAILURE(harness::advance_to(host, length.steps));
        }
        first = false;
        for (const harness::Direction& direction : Directions) {
            ASSERT_NO_FATAL_FAILURE(
                harness::check_move(host, board, direction, length, DIR_CLOCKWISE_LEVEL));
            moved += length.steps;
        }
    }
    EXPECT_TRUE(leave(host));
    Report r = board.report();
    EXPECT_EQ(num(r, "ready"), 2u);
    EXPECT_EQ(num(r, "other_out"), 0u);
    EXPECT_EQ(text(r, "enable"), "0");
    EXPECT_EQ(pulses(), moved);
    EXPECT_EQ(board.stop(), std::optional<int>(0));
}

// Every open resets the board: each run of the host waits through the boot
// loader's wait (about 1.4 s on an Uno, 0.83 s on a Mega, 1.33 s on an old
// Nano) for a fresh "X", having sent nothing meanwhile, and moves the motor
// afterwards. The boot loader's wait is held to the wall clock, the
// application is not.
TEST_P(EveryBoard, EveryOpenResetsTheBoardAndItsBootLoaderRunsInRealTime) {
    ASSERT_NO_FATAL_FAILURE(boot_board(true));
    for (int run = 1; run <= 2; run++) {
        SCOPED_TRACE("run " + std::to_string(run) + " of the host");
        Report before = board.report();
        double cpu = board.cpu_seconds();
        harness::Host& run_host = run == 1 ? host : second;
        double seconds = host_open_to_ready(run_host);
        double boot_cpu = board.cpu_seconds() - cpu;
        std::cout << kind->name << " run " << run << ": open to \"X\" " << seconds << " s, "
                  << boot_cpu << " s of the board's CPU\n";
        RecordProperty("open_to_ready_seconds_" + std::to_string(run), std::to_string(seconds));
        RecordProperty("boot_cpu_seconds_" + std::to_string(run), std::to_string(boot_cpu));
        // Not the 2 ms of a board without a boot loader, nor a hang.
        EXPECT_GT(seconds, kind->boot_seconds);
        EXPECT_LT(seconds, 15.0);
        Report after = board.report();
        EXPECT_EQ(num(after, "ready"), num(before, "ready") + 1);
        EXPECT_EQ(num(after, "resets"), num(before, "resets") + kind->resets_to_run);
        // The program sends nothing before "X": no byte reached the boot loader.
        EXPECT_EQ(num(after, "bytes_in"), num(before, "bytes_in"));
        const harness::Direction& direction = Directions[run - 1];
        ASSERT_NO_FATAL_FAILURE(harness::check_move(run_host, board, direction, harness::Cycle[0],
                                                    DIR_CLOCKWISE_LEVEL));
        EXPECT_TRUE(leave(run_host));
        ASSERT_TRUE(board_saw_close());
    }
    EXPECT_EQ(num(board.report(), "other_out"), 0u);
    // The program made the line exclusive; its close left it as a real port
    // does, free for the next program of a user who is not root.
    ASSERT_NO_FATAL_FAILURE(open_port());
    int exclusive = -1;
    ASSERT_EQ(ioctl(port_, TIOCGEXCL, &exclusive), 0) << std::strerror(errno);
    EXPECT_EQ(exclusive, 0);
}

// The boot section is locked as on a real board: a file that writes into it
// fails to verify, the boot loader's every erase and write of its pages
// refused, and the boot loader still flashes the firmware afterwards, which
// then runs.
TEST_P(EveryBoard, AFlashIntoTheBootSectionFailsAndTheBootLoaderSurvives) {
    if (!need_avrdude()) {
        SKIP_OR_FAIL() << "avrdude is not installed (apt-get install avrdude)";
    }
    ASSERT_NO_FATAL_FAILURE(boot_board(false));
    constexpr std::size_t Bytes = 256; // nop over the boot loader's start
    {
        std::ofstream file(dir.file("boot.hex"));
        file << ihex(kind->boot_start, Bytes, 0x00);
    }
    std::optional<int> status = avrdude("boot.hex");
    ASSERT_TRUE(status.has_value()) << "avrdude did not end";
    EXPECT_NE(*status, 0);
    EXPECT_NE(avrdude_out_.find("mismatch"), std::string::npos);

    ASSERT_EQ(avrdude(flash_file()), std::optional<int>(0));
    EXPECT_NE(avrdude_out_.find("bytes of flash verified"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(open_port());
    EXPECT_EQ(read_until('X'), std::optional<std::string>("X"));
    EXPECT_EQ(num(board.report(), "spm_refused"), kind->spm_per_page * Bytes / kind->spm_page);
    ASSERT_TRUE(write_bytes("\x18"));
    EXPECT_EQ(read_until('r'), std::optional<std::string>("r"));
    EXPECT_EQ(pulses(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Boards, EveryBoard, ::testing::ValuesIn(harness::Boards),
                         case_name<TestBoard>);

// Bytes during the boot loader's window, and who sends them.
struct BadInput {
    const char* name;
    std::string bytes;
    bool host_waits;    // written by another process on the host's line while it waits for "X"
    std::string answer; // the boot loader's answer a first opener reads before "X"
};

// A case as test output names it.
void PrintTo(const BadInput& input, std::ostream* out) {
    *out << input.name;
}

class UnoBadInput : public BoardBoot, public ::testing::WithParamInterface<BadInput> {};

// Bytes sent during the boot loader's window go to the boot loader, never to
// the application: no move starts before "X", the board still becomes ready
// and then moves. A first opener's bytes wait for the reset its open caused
// (the application ran before: it would have moved); with a host waiting,
// bytes another process writes on its line do not keep it from its menu.
TEST_P(UnoBadInput, DoesNotStartAMoveNorBrickTheBoard) {
    const BadInput& input = GetParam();
    ASSERT_NO_FATAL_FAILURE(boot_board(true));
    if (!input.host_waits) {
        // The application runs, idle, when the next open comes.
        ASSERT_NO_FATAL_FAILURE(open_port());
        ASSERT_TRUE(read_until('X').has_value());
        close_port();
        ASSERT_NO_FATAL_FAILURE(open_port());
        ASSERT_TRUE(write_bytes(input.bytes));
        std::optional<std::string> got = read_until('X');
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(visible(*got), visible(input.answer + "X"));
        EXPECT_EQ(pulses(), 0u);
        EXPECT_EQ(num(board.report(), "acks"), 0u);
        ASSERT_TRUE(write_bytes("\x17"));
        EXPECT_EQ(read_until('r'), std::optional<std::string>("r"));
        EXPECT_EQ(pulses(), 1u);
        return;
    }
    std::uint64_t resets = num(board.report(), "resets");
    ASSERT_NO_FATAL_FAILURE(start_host(host));
    ASSERT_TRUE(host.wait_text(texts::waiting_line));
    ASSERT_TRUE(board.wait_report(
        [&](const Report& r) { return text(r, "host") == "open" && num(r, "resets") > resets; }));
    ASSERT_NO_FATAL_FAILURE(share_port(host));
    ASSERT_TRUE(write_bytes(input.bytes));
    close_port();
    ASSERT_TRUE(host.wait_row(3, "current value = 1 step(s)"));
    Report r = board.report();
    EXPECT_EQ(num(r, "ready"), 1u);
    EXPECT_EQ(num(r, "acks"), 0u);
    EXPECT_EQ(pulses(), 0u);
    ASSERT_NO_FATAL_FAILURE(
        harness::check_move(host, board, Directions[0], harness::Cycle[0], DIR_CLOCKWISE_LEVEL));
    EXPECT_TRUE(leave(host));
}

// clang-format off
const BadInput BadInputs[] = {
    {"NoiseFromAFirstOpener", std::string("\x00\xff\x55\xaa" "AT\r", 7), false, ""},
    {"StrayStepCommandsFromAFirstOpener", "\x17\x18\x15", false, ""},
    // Reaches the boot loader, not the application that ran before the open.
    {"SyncRequestFromAFirstOpener", "0 ", false, "\x14\x10"},
    {"NoiseWhileTheHostWaits", std::string("\x00\xff\x55\xaa" "AT\r", 7), true, ""},
    {"StrayStepCommandWhileTheHostWaits", "\x18", true, ""},
    {"SyncRequestWhileTheHostWaits", "0 ", true, ""},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Window, UnoBadInput, ::testing::ValuesIn(BadInputs), case_name<BadInput>);

// The Mega 2560 alone: its boot loader's ways (see the top).
class MegaBoot : public BoardBoot {
  protected:
    void SetUp() override {
        kind = &harness::Mega;
        BoardBoot::SetUp();
    }
};

// Its users flash it with -D: the boot loader answers avrdude's chip erase
// with a failure, and avrdude gives up before writing anything; with -D the
// same board takes the firmware.
TEST_F(MegaBoot, AvrdudeWithoutDStopsAtTheChipErase) {
    if (!need_avrdude()) {
        SKIP_OR_FAIL() << "avrdude is not installed (apt-get install avrdude)";
    }
    ASSERT_NO_FATAL_FAILURE(boot_board(false));
    std::optional<int> status = avrdude_wait(avrdude_start(flash_file(), true));
    ASSERT_TRUE(status.has_value()) << "avrdude did not end";
    EXPECT_NE(*status, 0);
    std::size_t erasing = avrdude_out_.find("erasing chip");
    EXPECT_NE(erasing, std::string::npos);
    EXPECT_NE(avrdude_out_.find("command failed", erasing == std::string::npos ? 0 : erasing),
              std::string::npos);
    EXPECT_EQ(avrdude_out_.find("bytes of flash written"), std::string::npos);
    ASSERT_EQ(avrdude(flash_file()), std::optional<int>(0));
    EXPECT_NE(avrdude_out_.find("bytes of flash verified"), std::string::npos);
}

// The trap: the program sends nothing before "X" (EveryBoard shows it), but
// another process's "AT\r" written in the boot loader's wait, as
// ModemManager probes a new modem, starts the boot loader's STK500v2
// session, which gives up 5 s after that last byte: the "X" and the
// program's menu come then instead of 0.83 s after the reset, with no other
// reset, no byte of the program's reaching the chip, and the moves exact
// afterwards.
TEST_F(MegaBoot, AModemProbeInTheBootLoadersWaitOnlyDelaysTheReadyByte) {
    ASSERT_NO_FATAL_FAILURE(boot_board(true));
    std::uint64_t resets = num(board.report(), "resets");
    ASSERT_NO_FATAL_FAILURE(start_host(host));
    ASSERT_TRUE(board.wait_report(
        [&](const Report& r) { return text(r, "host") == "open" && num(r, "resets") > resets; }));
    auto probe = Clock::now();
    // ModemManager runs as root, past the program's TIOCEXCL; a test need not.
    ASSERT_NO_FATAL_FAILURE(share_port(host));
    ASSERT_TRUE(write_bytes("AT\r"));
    close_port();
    ASSERT_TRUE(host.wait_row(3, "current value = 1 step(s)"));
    double seconds = std::chrono::duration<double>(Clock::now() - probe).count();
    std::cout << "\"AT\\r\" in the wait: the menu " << seconds << " s after it\n";
    RecordProperty("probe_to_menu_seconds", std::to_string(seconds));
    EXPECT_GT(seconds, 4.5);
    EXPECT_LT(seconds, 15.0);
    Report r = board.report();
    EXPECT_EQ(num(r, "resets"), resets + 1);
    EXPECT_EQ(num(r, "ready"), 1u);
    EXPECT_EQ(num(r, "bytes_in"), 3u);
    EXPECT_EQ(pulses(), 0u);
    ASSERT_NO_FATAL_FAILURE(
        harness::check_move(host, board, Directions[0], harness::Cycle[0], DIR_CLOCKWISE_LEVEL));
    EXPECT_TRUE(leave(host));
}

// The Uno wired as a real one (--usb-chip): the board runs from the start, as
// it does when it is plugged in, and its USB chip, told what the host's
// driver set through a named pipe, resets the chip only when DTR goes from
// off to on, as the 100 nF capacitor on RESET makes it; opens and closes of
// the port as such reset nothing.
class UsbChipBoard : public BoardBoot {
  protected:
    // Starts the board with the firmware behind the boot loader and its USB
    // chip's pipe in the test's directory; waits for the firmware's "X" of
    // the power-on, which nobody hears.
    void start_board_usb() {
        ASSERT_TRUE(
            start_board(*kind, kind->elf,
                        {"--bootloader", kind->boot_hex, "--usb-chip", dir.file("usb-chip")}));
        ASSERT_TRUE(board.wait_report([](const Report& r) { return num(r, "ready") == 1; }));
        Report r = board.report();
        EXPECT_EQ(num(r, "resets"), 0u);
        EXPECT_EQ(text(r, "dtr"), "0");
        EXPECT_EQ(text(r, "coding"), "115200 8 n 1");
    }

    // Tells the USB chip lines and waits until the report shows the change
    // (a report entry name at value).
    void tell_and_see(const std::string& lines, const std::string& name, const std::string& value) {
        ASSERT_TRUE(board.tell(lines));
        ASSERT_TRUE(board.wait_report([&](const Report& r) { return text(r, name) == value; }))
            << "no " << name << "=" << value << " after " << visible(lines);
    }

    // Starts the program and waits until the board sees its port open.
    void start_host_on_board(harness::Host& run) {
        ASSERT_NO_FATAL_FAILURE(start_host(run));
        ASSERT_TRUE(board.wait_report([](const Report& r) { return text(r, "host") == "open"; }));
    }

    // Every move length of the cycle in both directions: exactly its pulses
    // and one "r" per command; returns the pulses.
    std::uint64_t move_every_length(harness::Host& run) {
        std::uint64_t moved = 0;
        bool first = true;
        for (const harness::MoveLength& length : harness::Cycle) {
            if (!first) {
                harness::advance_to(run, length.steps);
            }
            first = false;
            for (const harness::Direction& direction : Directions) {
                harness::check_move(run, board, direction, length, DIR_CLOCKWISE_LEVEL);
                if (HasFatalFailure()) {
                    return moved;
                }
                moved += length.steps;
            }
        }
        return moved;
    }
};

// The Uno's own cases (its boot loader's answers, the codings).
class UnoUsbChip : public UsbChipBoard {};

// The cases every board with its USB chip shares, run once for each.
class EveryBoardUsbChip : public UsbChipBoard, public ::testing::WithParamInterface<TestBoard> {
  protected:
    void SetUp() override {
        kind = &GetParam();
        UsbChipBoard::SetUp();
    }
};

// One step of what happens to the line, and whether it resets the board.
struct DtrStep {
    const char* name;
    std::string told; // lines for the USB chip, maybe none
    bool reopen;      // the client closes and opens the port again afterwards
    bool probe;       // a step command (a sync request where it resets) follows at once
    bool resets;
};

// Through a sequence of DTR changes and opens, with a client on the port: a
// reset (and the boot loader's "X" about 1.4 s later) exactly when DTR goes
// from off to on, and then a sync request written at once waits for the
// reset and reaches the boot loader, which answers it before the "X" (lost
// in the reset, no answer would come); at every other step a step command
// reaches the running firmware ("r", one pulse) and the chip is not reset.
TEST_F(UnoUsbChip, ResetsOnlyWhenDtrGoesFromOffToOn) {
    const DtrStep steps[] = {
        {"an open while DTR stays off", "", true, true, false},
        {"DTR on", "dtr 1 rts 1\n", false, false, true},
        {"DTR on again", "dtr 1 rts 1\n", false, true, false},
        {"RTS off alone", "dtr 1 rts 0\n", false, true, false},
        {"a close and an open while DTR stays on (-hupcl)", "", true, true, false},
        {"DTR off", "dtr 0 rts 0\n", false, true, false},
        {"a close and an open while DTR stays off", "", true, true, false},
        {"DTR off and on with a sync request at once", "dtr 0 rts 0\ndtr 1 rts 1\n", false, true,
         true},
    };
    ASSERT_NO_FATAL_FAILURE(start_board_usb());
    ASSERT_NO_FATAL_FAILURE(open_port());
    for (const DtrStep& step : steps) {
        SCOPED_TRACE(step.name);
        Report before = board.report();
        auto begin = Clock::now();
        if (!step.told.empty()) {
            ASSERT_TRUE(board.tell(step.told));
        }
        if (step.reopen) {
            close_port();
            ASSERT_NO_FATAL_FAILURE(open_port());
        }
        if (step.probe) {
            ASSERT_TRUE(write_bytes(step.resets ? "0 " : "\x18"));
        }
        if (step.resets) {
            std::optional<std::string> got = read_until('X');
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(visible(*got), visible(step.probe ? "\x14\x10X" : "X"));
            double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
            std::cout << step.name << ": \"X\" " << seconds << " s after the DTR edge\n";
            if (!step.probe) {
                RecordProperty("dtr_to_ready_seconds", std::to_string(seconds));
                EXPECT_GT(seconds, 1.2);
            }
            EXPECT_LT(seconds, 15.0);
            Report after = board.report();
            EXPECT_EQ(num(after, "dtr_resets"), num(before, "dtr_resets") + 1);
            // The DTR reset, then the watchdog's that starts the application.
            EXPECT_EQ(num(after, "resets"), num(before, "resets") + 2);
            EXPECT_EQ(pulses(), num(before, "pulses_dir_low") + num(before, "pulses_dir_high"));
            EXPECT_EQ(num(after, "acks"), num(before, "acks"));
        } else {
            EXPECT_EQ(read_until('r'), std::optional<std::string>("r"));
            Report after = board.report();
            EXPECT_EQ(num(after, "resets"), num(before, "resets"));
            EXPECT_EQ(num(after, "dtr_resets"), num(before, "dtr_resets"));
            EXPECT_EQ(num(after, "ready"), num(before, "ready"));
            EXPECT_EQ(pulses(), num(before, "pulses_dir_low") + num(before, "pulses_dir_high") + 1);
        }
    }
    Report r = board.report();
    EXPECT_EQ(text(r, "dtr"), "1");
    EXPECT_EQ(text(r, "rts"), "1");
    EXPECT_EQ(num(r, "dtr_resets"), 2u);
    EXPECT_EQ(num(r, "garbled_in") + num(r, "garbled_out"), 0u);
}

// The program as the operator starts it, DTR raised as the driver raises it
// on the open: the board resets, the menu comes, and every move length in
// both directions gives exactly its pulses and one "r" each.
TEST_P(EveryBoardUsbChip, TheProgramMovesEveryLengthAfterDtrGoesOnAtItsOpen) {
    ASSERT_NO_FATAL_FAILURE(start_board_usb());
    ASSERT_NO_FATAL_FAILURE(start_host_on_board(host));
    ASSERT_TRUE(host.wait_text(texts::waiting_line));
    ASSERT_TRUE(board.tell("dtr 1 rts 1\n"));
    ASSERT_TRUE(host.wait_row(3, "current value = 1 step(s)"));
    std::uint64_t moved = move_every_length(host);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(leave(host));
    Report r = board.report();
    EXPECT_EQ(num(r, "dtr_resets"), 1u);
    EXPECT_EQ(num(r, "ready"), 2u); // the power-on's, unheard, and the reset's
    EXPECT_EQ(num(r, "other_out"), 0u);
    EXPECT_EQ(pulses(), moved);
}

// A board whose DTR stayed on (the line left with -hupcl, or a board that
// had booted before) gets no reset from the program's open: no "X" comes and
// the program waits; DTR off and on again resets it and the menu comes.
TEST_F(UnoUsbChip, AnOpenWhileDtrStaysOnBringsNoX) {
    ASSERT_NO_FATAL_FAILURE(start_board_usb());
    ASSERT_NO_FATAL_FAILURE(tell_and_see("dtr 1 rts 1\n", "dtr_resets", "1"));
    ASSERT_TRUE(board.wait_report([](const Report& r) { return num(r, "ready") == 2; }));
    ASSERT_NO_FATAL_FAILURE(start_host_on_board(host));
    ASSERT_TRUE(host.wait_text(texts::waiting_line));
    EXPECT_EQ(num(board.report(), "dtr_resets"), 1u);
    EXPECT_EQ(num(board.report(), "ready"), 2u);
    ASSERT_TRUE(board.tell("dtr 0 rts 0\ndtr 1 rts 1\n"));
    ASSERT_TRUE(host.wait_row(3, "current value = 1 step(s)"));
    EXPECT_EQ(num(board.report(), "dtr_resets"), 2u);
    ASSERT_NO_FATAL_FAILURE(
        harness::check_move(host, board, Directions[0], harness::Cycle[0], DIR_CLOCKWISE_LEVEL));
    EXPECT_TRUE(leave(host));
}

// A host whose line coding is not the board's (115200 8N1) gets the bytes as
// its USB chip's USART samples them: an "X" sent at 117647 baud reaches a
// host at 9600 as 0xff, one at 57600 as 0xfe (the frames worked out bit by
// bit), and a step command from it reaches the firmware as frames with a
// frame error only, which it drops: no pulse, no "r". Told 115200 8 n 1
// again, the same client gets "X" and its step.
struct OtherCoding {
    const char* name;
    const char* coding;
    std::string ready_as; // what the board's "X" becomes
};

void PrintTo(const OtherCoding& c, std::ostream* out) {
    *out << c.name;
}

class UnoUsbChipCoding : public UnoUsbChip, public ::testing::WithParamInterface<OtherCoding> {};

TEST_P(UnoUsbChipCoding, GarblesBothWaysUntilTheBoardsCodingComesBack) {
    const OtherCoding& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_board_usb());
    ASSERT_NO_FATAL_FAILURE(open_port());
    ASSERT_TRUE(board.tell(std::string("coding ") + c.coding + "\ndtr 1 rts 1\n"));
    std::optional<std::string> got = read_until(c.ready_as.back());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(visible(*got), visible(c.ready_as));
    Report r = board.report();
    EXPECT_EQ(text(r, "coding"), c.coding);
    EXPECT_EQ(num(r, "ready"), 2u);
    EXPECT_EQ(num(r, "garbled_out"), 1u);

    ASSERT_TRUE(write_bytes("\x18"));
    ASSERT_TRUE(board.wait_report([](const Report& rr) { return num(rr, "garbled_in") >= 1; }));
    r = board.report();
    EXPECT_EQ(num(r, "bytes_in"), 0u);
    EXPECT_EQ(num(r, "acks"), 0u);
    EXPECT_EQ(pulses(), 0u);

    ASSERT_NO_FATAL_FAILURE(tell_and_see("coding 115200 8 n 1\n", "coding", "115200 8 n 1"));
    ASSERT_TRUE(board.tell("dtr 0 rts 0\ndtr 1 rts 1\n"));
    EXPECT_EQ(read_until('X'), std::optional<std::string>("X"));
    ASSERT_TRUE(write_bytes("\x18"));
    EXPECT_EQ(read_until('r'), std::optional<std::string>("r"));
    EXPECT_EQ(pulses(), 1u);
    Report after = board.report();
    EXPECT_EQ(num(after, "garbled_in"), num(r, "garbled_in"));
    EXPECT_EQ(num(after, "garbled_out"), 1u);
}

const OtherCoding OtherCodings[] = {
    {"At9600", "9600 8 n 1", "\xff"},
    {"At57600", "57600 8 n 1", "\xfe"},
};

INSTANTIATE_TEST_SUITE_P(Codings, UnoUsbChipCoding, ::testing::ValuesIn(OtherCodings),
                         case_name<OtherCoding>);

// The program's moves with the line at 9600 go nowhere (the check has
// teeth): its step command reaches the firmware garbled, which drops it, and
// no pulse comes. A later run with the line at 115200 8 n 1 again, DTR
// dropped at the close and raised at the open, moves every length exactly.
TEST_F(UnoUsbChip, TheProgramsMovesGoNowhereAt9600AndAreExactAt115200Again) {
    ASSERT_NO_FATAL_FAILURE(start_board_usb());
    ASSERT_NO_FATAL_FAILURE(start_host_on_board(host));
    ASSERT_TRUE(board.tell("dtr 1 rts 1\n"));
    ASSERT_TRUE(host.wait_row(3, "current value = 1 step(s)"));
    ASSERT_NO_FATAL_FAILURE(
        harness::check_move(host, board, Directions[0], harness::Cycle[0], DIR_CLOCKWISE_LEVEL));

    ASSERT_NO_FATAL_FAILURE(tell_and_see("coding 9600 8 n 1\n", "coding", "9600 8 n 1"));
    Report before = board.report();
    ASSERT_TRUE(host.send(Directions[1].key));
    ASSERT_TRUE(board.wait_report(
        [&](const Report& r) { return num(r, "garbled_in") > num(before, "garbled_in"); }));
    Report r = board.report();
    EXPECT_EQ(num(r, "bytes_in"), num(before, "bytes_in"));
    EXPECT_EQ(num(r, "acks"), num(before, "acks"));
    EXPECT_EQ(pulses(), 1u);
    host.kill();
    ASSERT_TRUE(board_saw_close());

    ASSERT_NO_FATAL_FAILURE(
        tell_and_see("dtr 0 rts 0\ncoding 115200 8 n 1\n", "coding", "115200 8 n 1"));
    EXPECT_EQ(text(board.report(), "dtr"), "0");
    ASSERT_NO_FATAL_FAILURE(start_host_on_board(second));
    ASSERT_TRUE(board.tell("dtr 1 rts 1\n"));
    ASSERT_TRUE(second.wait_row(3, "current value = 1 step(s)"));
    std::uint64_t moved = move_every_length(second);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(leave(second));
    EXPECT_EQ(pulses(), 1 + moved);
    EXPECT_EQ(num(board.report(), "garbled_in"), num(r, "garbled_in"));
    EXPECT_EQ(num(board.report(), "garbled_out"), 0u);
}

// avrdude through the boot loader with the board wired as a real one: the
// line's coding and DTR raised as the driver sets them at avrdude's open
// reset the board (on a pty avrdude's own DTR pulse cannot reach it), and
// avrdude writes and verifies the firmware again; leaving programming mode
// starts it. The coding is avrdude's -b: the old Nano's boot loader talks at
// 57600, the firmware at 115200.
TEST_P(EveryBoardUsbChip, AvrdudeFlashesAfterTheResetOfDtrAtItsOpen) {
    if (!need_avrdude()) {
        SKIP_OR_FAIL() << "avrdude is not installed (apt-get install avrdude)";
    }
    ASSERT_NO_FATAL_FAILURE(start_board_usb());
    pid_t pid = avrdude_start(flash_file());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(board.wait_report([](const Report& r) { return text(r, "host") == "open"; }));
    EXPECT_TRUE(board.tell(std::string("coding ") + kind->baud + " 8 n 1\ndtr 1 rts 1\n"));
    ASSERT_EQ(avrdude_wait(pid), std::optional<int>(0));
    EXPECT_NE(avrdude_out_.find("bytes of flash verified"), std::string::npos);
    ASSERT_TRUE(board.wait_report([](const Report& r) { return num(r, "ready") == 2; }));
    Report r = board.report();
    EXPECT_EQ(num(r, "dtr_resets"), 1u);
    EXPECT_EQ(num(r, "spm_refused"), 0u);
    EXPECT_GT(num(r, "boot_out"), 646u);
    EXPECT_EQ(num(r, "garbled_in"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Boards, EveryBoardUsbChip, ::testing::ValuesIn(harness::Boards),
                         case_name<TestBoard>);

// The old Nano's boot loader sets its USART to 57600 baud (really 58824),
// the firmware to 115200: a sync request at 57600 after the DTR edge gets
// the boot loader's answer intact and the firmware's "X" then comes garbled;
// at 115200 the request itself is garbled, no answer comes, and the "X" is
// intact.
class NanoOldUsbChip : public UsbChipBoard {
  protected:
    void SetUp() override {
        kind = &harness::Boards[2];
        UsbChipBoard::SetUp();
    }
};

TEST_F(NanoOldUsbChip, ItsBootLoaderTalksAt57600AndTheFirmwareAt115200) {
    ASSERT_NO_FATAL_FAILURE(start_board_usb());
    ASSERT_NO_FATAL_FAILURE(open_port());
    ASSERT_TRUE(board.tell("coding 57600 8 n 1\ndtr 1 rts 1\n"));
    ASSERT_TRUE(write_bytes("0 "));
    EXPECT_EQ(visible(read_until('\x10').value_or("")), visible("\x14\x10"));
    ASSERT_TRUE(board.wait_report([](const Report& r) { return num(r, "ready") == 2; }));
    ASSERT_TRUE(board.wait_report([](const Report& r) { return num(r, "garbled_out") >= 1; }));
    EXPECT_EQ(num(board.report(), "garbled_in"), 0u);

    ASSERT_TRUE(board.tell("coding 115200 8 n 1\ndtr 0 rts 0\ndtr 1 rts 1\n"));
    ASSERT_TRUE(write_bytes("0 "));
    std::optional<std::string> got = read_until('X');
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->find("\x14\x10"), std::string::npos) << visible(*got);
    EXPECT_GE(num(board.report(), "garbled_in"), 1u);
    EXPECT_EQ(num(board.report(), "dtr_resets"), 2u);
}

// What the USB chip is told that it does not know changes nothing, and the
// first such line is named on stderr, once; the latency timer is reported.
TEST_F(UnoUsbChip, IgnoresLinesItDoesNotKnowAndReportsTheLatency) {
    ASSERT_NO_FATAL_FAILURE(start_board_usb());
    ASSERT_TRUE(board.tell("dtr 2 rts 1\ndtr 1\nrts 1 dtr 1\ncoding 115200 9 n 1\n"
                           "coding 0 8 n 1\ncoding 9600 8 x 1\ncoding 9600 8 n 3\nbreak\n"));
    EXPECT_FALSE(board.report().contains("latency"));
    ASSERT_NO_FATAL_FAILURE(tell_and_see("latency 16\n", "latency", "16"));
    ASSERT_NO_FATAL_FAILURE(tell_and_see("latency 1\n", "latency", "1"));
    Report r = board.report();
    EXPECT_EQ(text(r, "dtr"), "0");
    EXPECT_EQ(text(r, "rts"), "0");
    EXPECT_EQ(text(r, "coding"), "115200 8 n 1");
    EXPECT_EQ(num(r, "resets"), 0u);
    std::string log = board.log();
    EXPECT_NE(log.find("ignores lines it does not know, such as \"dtr 2 rts 1\""),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("ignores lines", log.find("ignores lines") + 1), std::string::npos) << log;
}

// A boot loader file that does not fit the board's boot section is refused
// before the board starts: a clear message and status 1, no link, rather
// than libsimavr's abort (Debian's own optiboot_atmega328.hex runs past the
// end of the flash, to 0x8014).
struct MisplacedBootLoader {
    const char* name;
    const TestBoard* kind;
    std::uint32_t address;
    std::size_t size;
};

void PrintTo(const MisplacedBootLoader& file, std::ostream* out) {
    *out << file.name;
}

class BootLoaderFile : public harness::EmulatedChipTest,
                       public ::testing::WithParamInterface<MisplacedBootLoader> {};

TEST_P(BootLoaderFile, OutsideTheBootSectionIsRefusedBeforeTheBoardStarts) {
    {
        std::ofstream file(dir.file("boot.hex"));
        file << ihex(GetParam().address, GetParam().size, 0xff);
    }
    EXPECT_FALSE(start_board(*GetParam().kind, "", {"--bootloader", dir.file("boot.hex")}));
    EXPECT_EQ(board.stop(), std::optional<int>(1));
    EXPECT_NE(board.log().find("outside the boot section"), std::string::npos) << board.log();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(board.link)));
}

const MisplacedBootLoader MisplacedBootLoaders[] = {
    {"PastTheEndOfTheUnosFlash", &harness::Uno, 0x7E00, 0x214},
    {"InTheUnosApplicationSection", &harness::Uno, 0x7C00, 0x200},
    {"TheUnosOnTheMega", &harness::Mega, 0x7E00, 0x200},
    {"PastTheEndOfTheMegasFlash", &harness::Mega, 0x3F000, 0x1010},
};

INSTANTIATE_TEST_SUITE_P(Files, BootLoaderFile, ::testing::ValuesIn(MisplacedBootLoaders),
                         case_name<MisplacedBootLoader>);

// The firmware writes U2X0 before the divider, so the emulated USART takes a
// byte in about the time a real one does at 117647 baud (85 us for ten bits;
// libsimavr counts 1497 cycles, 94 us) and not 187 us: a burst of 1000 bytes
// takes about 94 ms of the board's time.
class UnoSerial : public harness::EmulatedChipTest {
  protected:
    void SetUp() override {
        EmulatedChipTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) {
            require({FIRMWARE_ELF});
        }
    }
};

TEST_F(UnoSerial, TheEmulatedUsartTakesAByteInAboutItsRealTime) {
    ASSERT_TRUE(start_board(harness::Uno, FIRMWARE_ELF));
    int port = open(board.link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(port, 0);
    EXPECT_EQ(read_until(port, 'X'), std::optional<std::string>("X"));
    Report before = board.report();
    std::string burst(1000, '\0');
    burst.push_back('\x17');
    ASSERT_EQ(write(port, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    EXPECT_EQ(read_until(port, 'r'), std::optional<std::string>("r"));
    close(port);
    Report after = board.report();
    EXPECT_EQ(num(after, "bytes_in") - num(before, "bytes_in"), burst.size());
    double ms = static_cast<double>(num(after, "emulated_us") - num(before, "emulated_us")) / 1e3;
    std::cout << "1000 bytes and one step: " << ms << " ms of the board's time\n";
    EXPECT_GT(ms, 85.0);
    EXPECT_LT(ms, 140.0);
}

} // namespace
