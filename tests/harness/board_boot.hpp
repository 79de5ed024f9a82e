// The emulated boards with their boot loaders, for the tests that flash and
// reset them (uno_boot_e2e_test.cpp, usb_chip_e2e_test.cpp): the board's
// users' avrdude command, a raw client's read of the port, and BoardBoot, an
// emulated board in the test's directory with a client for its port and
// avrdude at hand.
//
// What the Uno's boot loader (Optiboot) does with bytes that are not its
// protocol (measured here): every byte that arrives without a framing error
// restarts its 1 s watchdog time-out. A byte that is not one of its commands
// ('0', 'A', 'B', 'E', 'P', 'Q', 'U', 'V', 'd', 't', 'u') is taken as an
// unknown command, and the byte after it must be CRC_EOP (0x20); any other
// byte sets the watchdog to 16 ms and waits for the reset, which starts the
// application. The step commands (13..24) are none of its commands, so they
// never reach the application and never move the motor; noise ends the window
// early on a real chip (16 ms after the second byte). libsimavr 1.6 takes a
// new watchdog period only at the next watchdog reset instruction, which that
// wait never runs, so here the application starts 1 s after the last byte
// instead. A GET_SYNC ("0 ") is answered with INSYNC, OK (0x14 0x10), which
// the host, waiting for "X", reads and ignores. avrdude itself, right after
// its open, sends GET_SYNC until the boot loader answers INSYNC, OK (three
// times here) and only then starts its session; bytes another process wrote
// meanwhile would be taken by the boot loader in the same way as above.
//
// The Mega's boot loader (stk500v2, measured here): after a reset it waits
// about 0.78 s for a byte, then starts the firmware (its "X" 0.83 s after
// the reset). Any byte in that wait starts its STK500v2 session, which
// starts the firmware only 5 s after the last byte; three '!' among the
// first bytes open its monitor, which never times out. The program sends
// nothing before "X", so its own bytes trigger neither; another process's
// bytes (ModemManager's "AT" probes) delay the "X". Before each page it
// writes it erases the next page counted from address 0, not the page
// written, up to 0x3C000 and none from there: a file flashed with -D (as its
// users flash) must start at 0, and a file of high pages alone wipes the
// firmware's first pages.
//
// The old Nano's boot loader (ATmegaBOOT, measured here): after a reset it
// flashes the LED (0.2 s), then waits 1.125 s for a byte (its "X" 1.33 s
// after the reset); each byte it does not know restarts that wait, the
// fifth starts the firmware at once, and its 'Q' does nothing, so the
// firmware starts 1.125 s after avrdude has closed the port. Its USART
// runs at 57600 (58824) baud, the firmware's at 115200 (117647).
#pragma once

#include "harness/avr_board.hpp"
#include "harness/expect.hpp"
#include "harness/harness.hpp"
#include "harness/peers.hpp"
#include "harness/read_byte.hpp"
#include "harness/syscalls.hpp"

#include "posix/retry.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace e2e {

using Clock = std::chrono::steady_clock;
using harness::num;
using harness::Patience;
using harness::patience;
using harness::Report;
using harness::TestBoard;
using harness::text;

// The board's users' flashing command (the README's for an Uno), but for -P
// (the test's link) and the file, given relative to the test's directory.
// clang-format off
inline std::vector<std::string> flash_command(const TestBoard& kind, const std::string& hex) {
    return {harness::built::avrdude, "-p", kind.part, "-c", kind.programmer, "-P", "./ttyACM0",
            "-b", kind.baud, "-D", "-U", "flash:w:" + hex + ":i"};
}
// clang-format on

// Reads bytes from fd until byte has come (it ends the result); nothing when
// it did not come in time or the line failed.
inline std::optional<std::string> read_until(int fd, char byte, Patience p = patience) {
    auto deadline = Clock::now() + p;
    std::string got;
    while (std::optional<unsigned char> c = harness::read_byte(fd, deadline)) {
        got += static_cast<char>(*c);
        if (got.back() == byte) {
            return got;
        }
    }
    return std::nullopt;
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
        require(*kind, true);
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
        return *harness::built::avrdude != '\0';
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
        return start_logged(args, dir.file("avrdude.out"));
    }

    // Waits for the avrdude started as pid; its exit status, or nothing when
    // it did not end in time (it is killed).
    std::optional<int> avrdude_wait(pid_t pid, Patience p = patience * 3) {
        return wait_logged(pid, dir.file("avrdude.out"), p, avrdude_out_);
    }

    // Starts the command args in the test's directory, reading /dev/null,
    // its output and errors into the file out, in a process group of its own
    // when own_group; its process id, -1 when it cannot be started.
    pid_t start_logged(std::vector<std::string> args, const std::string& out,
                       bool own_group = false) {
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (own_group) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        }
        pid_t pid = -1;
        int failed = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        return failed == 0 ? pid : -1;
    }

    // Waits at most p for pid, started by start_logged with its output in
    // out, and puts that output in text; its exit status, or nothing when it
    // did not end in time (it, or its group when own_group, is killed) or
    // was not started (pid -1).
    std::optional<int> wait_logged(pid_t pid, const std::string& out, Patience p, std::string& text,
                                   bool own_group = false) {
        if (pid < 0) {
            return std::nullopt;
        }
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        pollfd fd = {pidfd, POLLIN, 0};
        int n = pidfd < 0 ? -1
                          : posix::retry([&] { return poll(&fd, 1, static_cast<int>(p.count())); });
        if (n != 1) {
            ::kill(own_group ? -pid : pid, SIGKILL);
        }
        int status = 0;
        posix::retry([&] { return waitpid(pid, &status, 0); });
        if (pidfd >= 0) {
            close(pidfd);
        }
        std::ifstream file(out);
        std::stringstream all;
        all << file.rdbuf();
        text = all.str();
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
        return e2e::read_until(port_, byte, p);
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

} // namespace e2e
