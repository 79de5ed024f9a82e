// The emulated boards wired as real ones (--usb-chip): each board runs from
// the start, as when it is plugged in, and its USB chip, told what the host's
// driver set through a named pipe, resets the chip whenever DTR goes from off
// to on, never on an open or a close as such; bytes come garbled both ways
// when the host's line coding is not the board's. The program and avrdude
// meet every board of the table (harness::Boards) so wired; the Uno's codings
// and its boot loader's answers, and the old Nano's two rates, have cases of
// their own. What the boot loaders do, as measured: board_boot.hpp.
#include "harness/board_boot.hpp"

#include "harness/avr_board.hpp"
#include "harness/expect.hpp"
#include "harness/harness.hpp"

#include "firmware/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using harness::PrintTo;
using namespace harness::prelude;
using e2e::BoardBoot;
using harness::Directions;
using harness::num;
using harness::Report;
using harness::TestBoard;
using harness::text;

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
        kind = &harness::board_named("nano-old");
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

} // namespace
