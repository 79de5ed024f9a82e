// The emulated boards as they are sold: the Uno (Optiboot), the Mega 2560
// (stk500v2) and the Nano with the old boot loader (ATmegaBOOT at 57600),
// each boot loader in its locked boot section, a reset whenever the port
// goes from no opener to one (as DTR resets a real board), the boot loader's
// wait held to the wall clock, and the firmware flashed through it with
// avrdude as each board's users flash it. The cases that every board shares
// run over one table of boards (harness::Boards); the Uno's boot loader's
// answers and the Mega's boot loader's traps have cases of their own. What
// the boot loaders do, as measured: board_boot.hpp. The boards wired as real
// ones, their USB chip resetting them on DTR: usb_chip_e2e_test.cpp.
#include "harness/board_boot.hpp"

#include "harness/avr_board.hpp"
#include "harness/expect.hpp"
#include "harness/harness.hpp"

#include "firmware/settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using harness::PrintTo;
using namespace harness::prelude;
using e2e::BoardBoot;
using e2e::read_until;
using harness::AvrBoard;
using harness::Directions;
using harness::num;
using harness::Patience;
using harness::patience;
using harness::pulses_at;
using harness::Report;
using harness::TestBoard;
using harness::text;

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

// The application may use every byte below the boot section: avrdude writes
// the firmware and, in the same file, the last two pages below the board's
// boot section as sold (this table's, not avr-board's) through the boot
// loader; none of their erases and writes is refused, the read-back
// verifies, and after a reset the boot loader starts the firmware, which
// moves. The file starts with the firmware as users' files do: stk500v2
// erases the next page from the application's start whatever page it
// writes (see board_boot.hpp). A refused write leaves the empty section's
// 0xFF, which the read-back of 0x00 tells.
TEST_P(EveryBoard, AFlashOfTheLastPagesBelowTheBootSectionVerifiesAndTheBoardStillBoots) {
    if (!need_avrdude()) {
        SKIP_OR_FAIL() << "avrdude is not installed (apt-get install avrdude)";
    }
    ASSERT_NO_FATAL_FAILURE(boot_board(false));
    const std::size_t bytes = 2 * kind->spm_page;
    const std::uint32_t first = kind->boot_start - static_cast<std::uint32_t>(bytes);
    {
        std::ifstream firmware(kind->hex);
        std::ofstream file(dir.file("full.hex"));
        std::string record;
        while (std::getline(firmware, record) && record.rfind(":00000001", 0) != 0) {
            file << record << '\n';
        }
        file << ihex(first, bytes, 0x00);
    }
    auto begin = Clock::now();
    std::optional<int> status = avrdude("full.hex");
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::cout << kind->name << ": the firmware and the last " << bytes
              << " bytes below the boot section, one avrdude flash " << seconds << " s\n";
    RecordProperty("avrdude_seconds", std::to_string(seconds));
    ASSERT_TRUE(status.has_value()) << "avrdude did not end";
    char boot[16];
    std::snprintf(boot, sizeof boot, "0x%05x", static_cast<unsigned>(kind->boot_start));
    char range[32];
    std::snprintf(range, sizeof range, "0x%05x..%s", static_cast<unsigned>(first), boot);
    std::uint64_t refused = num(board.report(), "spm_refused");
    EXPECT_EQ(refused, 0u) << "the board refused " << refused << " page erases and writes in "
                           << range << ", the application's last bytes: avr-board locks a boot "
                           << "section that starts below " << boot
                           << " (the board table's boot loader section)";
    EXPECT_EQ(*status, 0) << "avrdude's flash of the firmware and of " << range << " failed";
    EXPECT_NE(avrdude_out_.find("bytes of flash verified"), std::string::npos)
        << "the read-back of the firmware and of " << range << " did not verify";

    ASSERT_NO_FATAL_FAILURE(open_port());
    EXPECT_EQ(read_until('X'), std::optional<std::string>("X"));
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
            require(harness::Uno, false);
        }
    }
};

TEST_F(UnoSerial, TheEmulatedUsartTakesAByteInAboutItsRealTime) {
    ASSERT_TRUE(start_board(harness::Uno, harness::Uno.elf));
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
