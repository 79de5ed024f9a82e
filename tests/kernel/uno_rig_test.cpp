// The whole chain of a real Uno (and once a Mega 2560) behind the kernel's
// own drivers: the program in the guest on cdc_acm (/dev/ttyACM0) or
// ftdi_sio (/dev/ttyUSB0), what the driver asks of the board's USB chip read
// from usbmon by usbwatch and told to the emulated board outside (avr-board
// --usb-chip, the boot loader and the firmware), whose reset follows DTR as the capacitor on RESET
// makes it and whose USART garbles a host's bytes at another coding. The data go through the gadget
// and the relay (cdc_acm) or QEMU's FT232 (ftdi_sio); the STEP pulses are counted in the board's
// report.
#include "guest.hpp"
#include "harness/avr_board.hpp"
#include "harness/expect.hpp"

#include "firmware/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

using namespace harness::prelude;
using harness::AvrBoard;
using harness::num;
using harness::Report;
using harness::text;
using kernelrig::Driver;
using kernelrig::Guest;

constexpr int console_rows = 30;
constexpr int console_cols = 100;

// Why the rig with the emulated board kind cannot run here; "" when it can.
std::string board_rig_unavailable(const harness::TestBoard& kind) {
    std::string why = kernelrig::unavailable();
    if (why.empty() &&
        (*kind.boot_hex == '\0' || *kind.elf == '\0' || harness::avr_board_exe[0] == '\0')) {
        why = std::string("avr-board, the firmware or the boot loader of the ") + kind.name +
              " is not built (libsimavr, gcc-avr or arduino-core-avr missing)";
    }
    return why;
}

// The event lines of `text`, usbwatch's own remarks left out.
std::vector<std::string> event_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') {
            lines.push_back(line);
        }
    }
    return lines;
}

// The last of `lines` that starts with `word`; "" when none does.
std::string last_of(const std::vector<std::string>& lines, const std::string& word) {
    for (auto at = lines.rbegin(); at != lines.rend(); ++at) {
        if (at->rfind(word + " ", 0) == 0) {
            return *at;
        }
    }
    return "";
}

// Whether a coding line is the board's: 115200 baud (within 1 %, as the
// FT232's divisor makes 115385), 8 data bits, no parity, one stop bit.
bool board_coding(const std::string& line) {
    unsigned long baud = 0;
    char bits[8] = "", parity[8] = "", stop[8] = "";
    if (std::sscanf(line.c_str(), "coding %lu %7s %7s %7s", &baud, bits, parity, stop) != 4) {
        return false;
    }
    double off = std::abs(static_cast<double>(baud) - 115200.0) / 115200.0;
    return off < 0.01 && std::string(bits) == "8" && std::string(parity) == "n" &&
           std::string(stop) == "1";
}

TEST(UnoRigChecks, TheBoardsCodingAlone) {
    EXPECT_TRUE(board_coding("coding 115200 8 n 1"));
    EXPECT_TRUE(board_coding("coding 115385 8 n 1"));
    for (const char* other :
         {"coding 57600 8 n 1", "coding 57554 8 n 1", "coding 115200 7 n 1", "coding 115200 8 e 1",
          "coding 115200 8 n 2", "coding 9600 8 n 1", "dtr 1 rts 1", ""}) {
        EXPECT_FALSE(board_coding(other)) << other;
    }
}

// The driver's name, for gtest's messages.
const char* driver_name(Driver d) {
    return d == Driver::Acm ? "CdcAcm" : "FtdiSio";
}

// How the program is ended.
enum class Ending { EscY, CtrlC, Sigterm };

class UnoRig : public ::testing::TestWithParam<Driver> {
  protected:
    void SetUp() override {
        std::string why = board_rig_unavailable(*kind);
        if (!why.empty()) {
            SKIP_OR_FAIL() << "the rig cannot run here: " << why;
        }
    }

    void TearDown() override {
        if (HasFailure()) {
            std::string logs;
            guest.run("cat /usbwatch.log /relay.log 2>/dev/null", &logs, 3s);
            std::cerr << "---- usbwatch's and the relay's logs ----\n" << logs;
            std::cerr << "---- QEMU ----\n"
                      << kernelrig::file_text(dir.file("qemu.log")) << "\n"
                      << guest.report();
            std::cerr << "---- the board's log ----\n" << board.log();
            std::cerr << "---- the board's report ----\n"
                      << kernelrig::file_text(dir.file("board.report")) << "\n";
        }
        guest.stop();
        board.stop();
    }

    // The emulated board, powered up (its "X", which nobody hears), then the
    // guest booted and the board plugged in.
    void boot() {
        ASSERT_TRUE(board.start(dir, kind->elf,
                                {"--board", kind->board, "--bootloader", kind->boot_hex,
                                 "--usb-chip", dir.file("usb-chip")}))
            << board.log();
        ASSERT_TRUE(board.wait_report([](const Report& r) { return num(r, "ready") >= 1; }));
        kernelrig::GuestOptions g;
        g.driver = GetParam();
        g.board_line = board.link;
        g.usb_chip = board.usb_chip;
        g.log = dir.file("qemu.log");
        g.rows = console_rows;
        g.cols = console_cols;
        std::string error;
        ASSERT_TRUE(guest.start(g, error)) << error;
        ASSERT_TRUE(guest.plug());
    }

    // The program's name in the guest, for pidof.
    std::string program_name(const std::string& build = "") {
        std::string path = build.empty() ? guest.program() : build;
        return path.substr(path.rfind('/') + 1);
    }

    // Starts the program and waits for the menu; the seconds it took.
    double start_to_menu(const std::string& build = "") {
        std::size_t from = guest.screen().raw_size();
        auto begin = Clock::now();
        EXPECT_TRUE(guest.start_program(build));
        EXPECT_TRUE(guest.screen().wait_raw(texts::title, from, 30s)) << guest.screen().dump();
        EXPECT_TRUE(guest.screen().wait_row(3, texts::move_text(1))) << guest.screen().dump();
        return std::chrono::duration<double>(Clock::now() - begin).count();
    }

    // The board's resets made by DTR so far, once the report has settled
    // after the last event told: a reset waits for the board's next look.
    std::uint64_t dtr_resets() {
        return num(board.report(), "dtr_resets");
    }

    // Presses the direction's key and checks the move: exactly its pulses at
    // the direction's DIR level and one "r" per command. The seconds it took.
    double check_move(const harness::Direction& direction, const harness::MoveLength& length) {
        SCOPED_TRACE(std::to_string(length.steps) + " step(s) " + direction.name);
        Report before = board.report();
        auto begin = Clock::now();
        EXPECT_TRUE(guest.send(direction.key));
        EXPECT_TRUE(board.wait_report([&](const Report& r) {
            return num(r, "acks") >= num(before, "acks") + length.commands;
        })) << guest.screen().dump();
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        std::cout << length.steps << " step(s) " << direction.name << ": " << seconds << " s\n";
        Report after = board.report();
        int level = direction.clockwise ? DIR_CLOCKWISE_LEVEL : 1 - DIR_CLOCKWISE_LEVEL;
        auto delta = [&](const char* name) { return num(after, name) - num(before, name); };
        EXPECT_EQ(delta("acks"), length.commands);
        EXPECT_EQ(delta("bytes_in"), length.commands);
        EXPECT_EQ(delta(harness::pulses_at(level)), length.steps);
        EXPECT_EQ(delta(harness::pulses_at(1 - level)), 0u);
        return seconds;
    }

    // Moves of `lengths` (steps; from the menu's first length on, m pressed
    // between them), each both ways, checked.
    void move_lengths(const std::vector<std::uint64_t>& lengths) {
        std::size_t shown = 0; // the menu's length now: Cycle[shown]
        for (std::uint64_t steps : lengths) {
            while (harness::Cycle[shown].steps != steps) {
                shown = (shown + 1) % std::size(harness::Cycle);
                ASSERT_TRUE(guest.send("m"));
                ASSERT_TRUE(guest.screen().wait_row(
                    3, texts::move_text(static_cast<long>(harness::Cycle[shown].steps))))
                    << guest.screen().dump();
            }
            for (const harness::Direction& direction : harness::Directions) {
                check_move(direction, harness::Cycle[shown]);
                if (HasFailure()) {
                    return;
                }
            }
        }
    }

    // Ends the program one way; its end seen in the guest.
    void end_program(Ending how, const std::string& build = "") {
        if (how == Ending::Sigterm) {
            ASSERT_EQ(guest.run("kill -TERM $(pidof " + program_name(build) + ")"), 0);
        } else {
            std::size_t from = guest.screen().raw_size();
            ASSERT_TRUE(guest.send(keys::esc));
            ASSERT_TRUE(guest.screen().wait_raw(texts::prompt, from)) << guest.screen().dump();
            ASSERT_TRUE(guest.send(how == Ending::EscY ? std::string_view("y") : keys::ctrl_c));
        }
        std::optional<int> status = guest.wait_program();
        ASSERT_TRUE(status.has_value()) << "the program did not end";
        if (how == Ending::EscY) {
            EXPECT_EQ(*status, 0);
        }
    }

    const harness::TestBoard* kind = &harness::Uno;
    harness::TempDir dir;
    AvrBoard board;
    Guest guest;
};

// A fresh board: one reset per start of the program, from the driver's DTR
// on the open; its "X" brings the menu, every move length both ways is
// exact, and after Esc y DTR is off again, so the next start resets it.
TEST_P(UnoRig, AFreshBoardResetsOncePerStartAndMovesEveryLength) {
    ASSERT_NO_FATAL_FAILURE(boot());
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        std::uint64_t before = dtr_resets();
        std::size_t events_from = guest.events().size();
        double menu = start_to_menu();
        ASSERT_FALSE(HasFailure());
        std::cout << "start " << start << ": the menu " << menu << " s after the start\n";
        EXPECT_EQ(dtr_resets(), before + 1);
        std::vector<std::string> told = event_lines(guest.events().substr(events_from));
        EXPECT_EQ(last_of(told, "dtr"), "dtr 1 rts 1");
        if (start == 1) {
            move_lengths({1, 8, 16, 100, 1000, 1200, 10000});
        } else {
            move_lengths({1});
        }
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(dtr_resets(), before + 1) << "a reset while the program ran";
        std::size_t end_from = guest.events().size();
        ASSERT_NO_FATAL_FAILURE(end_program(Ending::EscY));
        EXPECT_TRUE(guest.wait_events(
            [](const std::string& t) { return t.find("dtr 0 rts 0\n") != t.npos; }, end_from))
            << "DTR stayed on after the program ended";
    }
    Report r = board.report();
    EXPECT_EQ(num(r, "garbled_in") + num(r, "garbled_out"), 0u);
    EXPECT_EQ(num(r, "other_out"), 0u);
}

// The line left with -hupcl: DTR stays on from the last close, the program's
// open makes no edge and no reset; the program's own DTR pulse resets the
// board and the menu comes within seconds; moves are exact.
TEST_P(UnoRig, ALineLeftWithoutHupclGetsTheProgramsOwnPulse) {
    ASSERT_NO_FATAL_FAILURE(boot());
    // stty's own open raises DTR (a reset whose "X" nobody hears); its close
    // leaves it on.
    std::string out;
    ASSERT_EQ(guest.run("stty -F " + guest.device() + " -hupcl", &out), 0) << out;
    ASSERT_TRUE(board.wait_report([](const Report& r) {
        return num(r, "dtr_resets") == 1 && num(r, "ready") >= 2 && text(r, "dtr") == "1";
    })) << "stty's open did not reset the board";
    std::uint64_t before = dtr_resets();
    std::size_t events_from = guest.events().size();
    double menu = start_to_menu();
    ASSERT_FALSE(HasFailure());
    std::cout << "the menu " << menu << " s after the start on a silent board\n";
    RecordProperty("silent_board_to_menu_seconds", std::to_string(menu));
    EXPECT_LT(menu, 15.0);
    EXPECT_EQ(dtr_resets(), before + 1);
    // The program's pulse: DTR off, then on again.
    std::vector<std::string> told = event_lines(guest.events().substr(events_from));
    std::string lines;
    for (const std::string& line : told) {
        lines += line + "\n";
    }
    std::size_t off = lines.find("dtr 0 rts 0\n");
    EXPECT_NE(off, std::string::npos) << lines;
    EXPECT_NE(lines.find("dtr 1 rts 1\n", off == lines.npos ? 0 : off), std::string::npos) << lines;
    move_lengths({1, 16, 1000});
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(dtr_resets(), before + 1);
    ASSERT_NO_FATAL_FAILURE(end_program(Ending::EscY));
}

// The coding the driver sent while the program holds the line is the
// board's, and no flow control; a build that sets 57600 baud gets its "X"
// garbled and never reaches the menu.
TEST_P(UnoRig, TheLineCodingOnTheBusIsTheBoards) {
    ASSERT_NO_FATAL_FAILURE(boot());
    std::size_t events_from = guest.events().size();
    start_to_menu();
    ASSERT_FALSE(HasFailure());
    std::vector<std::string> told = event_lines(guest.events().substr(events_from));
    std::string coding = last_of(told, "coding");
    std::cout << "the driver's last coding: " << coding << "\n";
    EXPECT_TRUE(board_coding(coding)) << coding;
    if (GetParam() == Driver::Ftdi) {
        EXPECT_EQ(last_of(told, "flow"), "flow 0000 0000");
    }
    std::string modes;
    ASSERT_EQ(guest.run("stty -a -F " + guest.device(), &modes), 0);
    EXPECT_NE(modes.find("-crtscts"), std::string::npos) << modes;
    EXPECT_NE(modes.find("-ixon"), std::string::npos) << modes;
    move_lengths({1});
    ASSERT_NO_FATAL_FAILURE(end_program(Ending::EscY));
    Report r = board.report();
    EXPECT_EQ(num(r, "garbled_in") + num(r, "garbled_out"), 0u);

    // The build at 57600 baud.
    std::string other = guest.program() + "-57600";
    std::uint64_t garbled = num(board.report(), "garbled_out");
    events_from = guest.events().size();
    std::size_t screen_from = guest.screen().raw_size();
    ASSERT_TRUE(guest.start_program(other));
    ASSERT_TRUE(guest.screen().wait_raw(texts::waiting_line, screen_from)) << guest.screen().dump();
    ASSERT_TRUE(
        board.wait_report([&](const Report& rr) { return num(rr, "garbled_out") > garbled; }, 30s))
        << "the board's \"X\" reached the host at 57600 baud intact";
    told = event_lines(guest.events().substr(events_from));
    coding = last_of(told, "coding");
    std::cout << "the 57600 build's coding: " << coding << "\n";
    EXPECT_FALSE(board_coding(coding)) << coding;
    EXPECT_EQ(guest.screen().raw().find(texts::title, screen_from), std::string::npos)
        << "the menu came at 57600 baud";
    ASSERT_NO_FATAL_FAILURE(end_program(Ending::Sigterm, other));
}

// After the program ends, whichever way, DTR is off again (HUPCL) and the
// next start resets the board.
TEST_P(UnoRig, DtrGoesOffWhenTheProgramEndsAnyWay) {
    ASSERT_NO_FATAL_FAILURE(boot());
    const std::pair<const char*, Ending> endings[] = {{"Esc y", Ending::EscY},
                                                      {"Ctrl-C at the prompt", Ending::CtrlC},
                                                      {"SIGTERM", Ending::Sigterm}};
    for (auto [name, how] : endings) {
        SCOPED_TRACE(name);
        std::uint64_t before = dtr_resets();
        start_to_menu();
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(dtr_resets(), before + 1);
        move_lengths({1});
        std::size_t end_from = guest.events().size();
        ASSERT_NO_FATAL_FAILURE(end_program(how));
        ASSERT_TRUE(guest.wait_events(
            [](const std::string& t) { return t.find("dtr 0 rts 0\n") != t.npos; }, end_from))
            << "DTR stayed on";
        ASSERT_TRUE(board.wait_report([](const Report& r) { return text(r, "dtr") == "0"; }));
    }
    // The start after the last way out resets the board too.
    std::uint64_t before = dtr_resets();
    start_to_menu();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(dtr_resets(), before + 1);
    ASSERT_NO_FATAL_FAILURE(end_program(Ending::EscY));
}

INSTANTIATE_TEST_SUITE_P(Drivers, UnoRig, ::testing::Values(Driver::Acm, Driver::Ftdi),
                         [](const ::testing::TestParamInfo<Driver>& p) {
                             return std::string(driver_name(p.param));
                         });

// ftdi_sio: the FT232's latency timer is 1 ms while the program holds the
// line, on the bus and in sysfs.
class UnoRigFtdi : public UnoRig {};

TEST_P(UnoRigFtdi, TheLatencyTimerIsOneMsWhileTheProgramHoldsTheLine) {
    ASSERT_NO_FATAL_FAILURE(boot());
    const std::string sysfs = "cat /sys/bus/usb-serial/devices/ttyUSB0/latency_timer";
    std::string fresh;
    ASSERT_EQ(guest.run(sysfs, &fresh), 0) << fresh;
    std::cout << "a fresh ttyUSB0's latency timer: " << fresh;
    std::size_t events_from = guest.events().size();
    start_to_menu();
    ASSERT_FALSE(HasFailure());
    std::vector<std::string> told = event_lines(guest.events().substr(events_from));
    EXPECT_EQ(last_of(told, "latency"), "latency 1");
    std::string held;
    ASSERT_EQ(guest.run(sysfs, &held), 0) << held;
    EXPECT_EQ(held, "1\n");
    EXPECT_EQ(text(board.report(), "latency"), "1");
    // The 16-step move: sixteen 1-step commands, each waiting for its "r".
    ASSERT_NO_FATAL_FAILURE(move_lengths({16}));
    ASSERT_NO_FATAL_FAILURE(end_program(Ending::EscY));
}

INSTANTIATE_TEST_SUITE_P(Drivers, UnoRigFtdi, ::testing::Values(Driver::Ftdi),
                         [](const ::testing::TestParamInfo<Driver>&) {
                             return std::string("FtdiSio");
                         });

// The Mega 2560 behind cdc_acm (its 16U2 is an Uno's): a fresh board
// resets once per start of the program and moves every length exactly.
// Then its boot loader's trap: a modem probe ("AT\r", as ModemManager sends
// one) written to the port by another process in the boot loader's wait
// would hold the "X" back 5 s; the program, silent for 2.5 s, pulses DTR,
// which resets the board, and the "X" and the menu come 0.83 s later.
class MegaRig : public UnoRig {
  protected:
    void SetUp() override {
        kind = &harness::Mega;
        UnoRig::SetUp();
    }
};

TEST_P(MegaRig, AFreshBoardResetsOncePerStartAndTheProgramsPulseOutlastsAModemProbe) {
    ASSERT_NO_FATAL_FAILURE(boot());
    std::uint64_t before = dtr_resets();
    double menu = start_to_menu();
    ASSERT_FALSE(HasFailure());
    std::cout << "the Mega's menu " << menu << " s after the start\n";
    EXPECT_EQ(dtr_resets(), before + 1);
    move_lengths({1, 8, 16, 100, 1000, 1200, 10000});
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(dtr_resets(), before + 1) << "a reset while the program ran";
    std::size_t end_from = guest.events().size();
    ASSERT_NO_FATAL_FAILURE(end_program(Ending::EscY));
    ASSERT_TRUE(guest.wait_events(
        [](const std::string& t) { return t.find("dtr 0 rts 0\n") != t.npos; }, end_from));
    ASSERT_TRUE(board.wait_report([](const Report& r) { return text(r, "dtr") == "0"; }));

    before = dtr_resets();
    Report start = board.report();
    std::size_t events_from = guest.events().size();
    std::size_t from = guest.screen().raw_size();
    auto begin = Clock::now();
    ASSERT_TRUE(guest.start_program());
    ASSERT_TRUE(board.wait_report([&](const Report& r) { return num(r, "dtr_resets") > before; }));
    ASSERT_EQ(guest.run("printf 'AT\\r' > " + guest.device()), 0);
    ASSERT_TRUE(guest.screen().wait_raw(texts::title, from, 30s)) << guest.screen().dump();
    ASSERT_TRUE(guest.screen().wait_row(3, texts::move_text(1))) << guest.screen().dump();
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::cout << "a modem probe in the wait: the menu " << seconds << " s after the start\n";
    RecordProperty("probe_start_to_menu_seconds", std::to_string(seconds));
    Report r = board.report();
    EXPECT_EQ(num(r, "dtr_resets"), before + 2)
        << "the program's pulse did not reset the board (or the probe came after the boot "
           "loader's wait: the menu came "
        << seconds << " s after the start)";
    EXPECT_EQ(num(r, "ready"), num(start, "ready") + 1);
    EXPECT_EQ(num(r, "bytes_in"), num(start, "bytes_in") + 3) << "bytes besides the probe's";
    std::vector<std::string> told = event_lines(guest.events().substr(events_from));
    std::string lines;
    for (const std::string& line : told) {
        lines += line + "\n";
    }
    std::size_t on = lines.find("dtr 1 rts 1\n");
    std::size_t off = lines.find("dtr 0 rts 0\n", on == lines.npos ? 0 : on);
    EXPECT_NE(off, std::string::npos) << lines;
    EXPECT_NE(lines.find("dtr 1 rts 1\n", off == lines.npos ? 0 : off), std::string::npos) << lines;
    move_lengths({1});
    ASSERT_NO_FATAL_FAILURE(end_program(Ending::EscY));
    EXPECT_EQ(num(board.report(), "other_out"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, MegaRig, ::testing::Values(Driver::Acm),
                         [](const ::testing::TestParamInfo<Driver>&) {
                             return std::string("CdcAcm");
                         });

} // namespace
