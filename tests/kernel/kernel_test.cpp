// The program on the kernel's own USB serial drivers, in a QEMU guest: cdc_acm
// (/dev/ttyACM0, the guest's own USB gadget) and ftdi_sio (/dev/ttyUSB0,
// QEMU's emulated FT232), the simulated board outside the guest on the pty
// that QEMU holds. The program's terminal is the guest's console.
#include "guest.hpp"
#include "harness/expect.hpp"
#include "sim/line.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

using harness::PrintTo;
using namespace harness::prelude;
using kernelrig::Driver;
using kernelrig::Guest;

const std::string lost_connection = "Lost connection to the controller board";
// The wait for the menu after a start or a plug: a chain of the guest's
// programs, the relay, QEMU and the board, which a loaded machine slows
// several times over.
constexpr harness::Patience rig_patience = std::chrono::seconds(60);
// The console's size, which the guest's init sets, and where the program
// writes its messages on it.
constexpr int console_rows = 30;
constexpr int console_cols = 100;
constexpr int message_row = console_rows - 3;

// What happens to the board while the program runs.
enum class Scenario {
    Present,         // plugged in before the program starts
    PluggedLate,     // plugged in while the program waits for it
    LostInMove,      // pulled out while the motor turns
    ReplugRestart,   // pulled out in a move, plugged back, the program started again
    LostBeforeReady, // pulled out before the ready byte, plugged back
    Modes,           // the line's modes before and after the program set it
    IdleReplug,      // pulled out and plugged back while the program waits for keys,
                     // the program started again
};

struct Case {
    std::string name;
    Driver driver;
    Scenario scenario;
};

// A line's modes as `stty -g` writes them: iflag:oflag:cflag:lflag:cc...
struct SttyModes {
    unsigned long iflag = 0, oflag = 0, cflag = 0, lflag = 0;
    std::vector<unsigned long> cc;
};

std::optional<SttyModes> parse_stty(const std::string& text) {
    std::istringstream in(text);
    std::string field;
    std::vector<unsigned long> values;
    while (std::getline(in, field, ':')) {
        if (field.empty() || field.find_first_not_of("0123456789abcdef\n") != field.npos) {
            return std::nullopt;
        }
        values.push_back(std::stoul(field, nullptr, 16));
    }
    if (values.size() < 4 + 17) {
        return std::nullopt;
    }
    SttyModes m{values[0], values[1], values[2], values[3], {values.begin() + 4, values.end()}};
    return m;
}

class KernelRig : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        std::string why = kernelrig::unavailable();
        if (!why.empty()) {
            SKIP_OR_FAIL() << "QEMU cannot run here: " << why;
        }
    }

    void TearDown() override {
        if (HasFailure()) {
            std::string relay;
            if (GetParam().driver == Driver::Acm && guest.run("cat /relay.log", &relay, 3s)) {
                std::cerr << "---- the guest's relay ----\n" << relay;
            }
            std::cerr << "---- QEMU ----\n" << kernelrig::file_text(dir.file("qemu.log")) << "\n";
            std::cerr << guest.report();
            if (board != nullptr) {
                std::cerr << "---- board log ----\n" << boardsim::log_text(board);
            }
        }
        guest.stop();
        boardsim::stop(board);
    }

    // The board on its pty, then the guest booted with the board unplugged.
    void boot(boardsim::Options b = {}) {
        b.link = dir.file("board");
        b.reset_on_settings = true; // QEMU holds the line open from its start
        board = boardsim::start(b);
        ASSERT_NE(board, nullptr);
        kernelrig::GuestOptions g;
        g.driver = GetParam().driver;
        g.board_line = b.link;
        g.log = dir.file("qemu.log");
        g.rows = console_rows;
        g.cols = console_cols;
        std::string error;
        ASSERT_TRUE(guest.start(g, error)) << error;
    }

    // The opens (resets) the board has seen so far, once every boot begun
    // has ended: QEMU and the guest set the line now and then by themselves.
    unsigned opens() {
        boardsim::wait_for(
            board, [](const boardsim::Status& s) { return s.readies >= s.opens; },
            harness::patience);
        return boardsim::opens(board);
    }

    // Starts the program and waits for its first screen.
    void start_program() {
        std::size_t from = guest.screen().raw_size();
        ASSERT_TRUE(guest.start_program());
        ASSERT_TRUE(guest.screen().wait_raw(texts::title, from, rig_patience))
            << guest.screen().dump();
        // Laid out for the console's rows: its size reached the program.
        ASSERT_TRUE(guest.screen().wait_row(message_row, texts::waiting_message))
            << guest.screen().dump();
    }

    // One single-step move clockwise, answered by the board.
    void move_once() {
        long answered = boardsim::status(board).answered;
        ASSERT_TRUE(guest.send(keys::right));
        ASSERT_TRUE(boardsim::wait_answered(board, answered + 1, harness::patience));
        EXPECT_EQ(boardsim::status(board).max_outstanding, 1);
    }

    // Esc, y: the prompt opens and the program ends with status 0.
    void leave() {
        std::size_t from = guest.screen().raw_size();
        ASSERT_TRUE(guest.send(keys::esc));
        ASSERT_TRUE(guest.screen().wait_raw(texts::prompt, from));
        ASSERT_TRUE(guest.send("y"));
        std::optional<int> status = guest.wait_program();
        ASSERT_TRUE(status.has_value()) << "the program did not end after Esc, y";
        EXPECT_EQ(*status, 0);
    }

    // The line's modes read in the guest.
    std::optional<SttyModes> line_modes(std::string* all = nullptr) {
        std::string text;
        if (guest.run("stty -g -F " + guest.device(), &text) != 0) {
            ADD_FAILURE() << "stty -g failed: " << text;
            return std::nullopt;
        }
        if (all != nullptr) {
            guest.run("stty -a -F " + guest.device(), all);
        }
        std::optional<SttyModes> modes = parse_stty(text);
        if (!modes) {
            ADD_FAILURE() << "stty -g wrote " << text;
        }
        return modes;
    }

    // CPU ticks (1/100 s) the program used over one second of the guest's.
    std::optional<long> cpu_ticks_in_a_second() {
        std::string out;
        std::string name = guest.program().substr(guest.program().rfind('/') + 1);
        std::string ticks =
            "p=$(pidof " + name + "); set -- $(cat /proc/$p/stat); " + "echo $(( ${14} + ${15} ))";
        if (guest.run(ticks + "; sleep 1; " + ticks, &out) != 0) {
            return std::nullopt;
        }
        long before = 0, after = 0;
        if (std::sscanf(out.c_str(), "%ld %ld", &before, &after) != 2) {
            return std::nullopt;
        }
        return after - before;
    }

    harness::TempDir dir;
    boardsim::Board* board = nullptr;
    Guest guest;
};

TEST_P(KernelRig, TheProgramOnTheRealDriver) {
    const Case& c = GetParam();
    boardsim::Options b;
    if (c.scenario == Scenario::LostInMove || c.scenario == Scenario::ReplugRestart) {
        b.steps_per_second = 0.2; // five seconds for a one-step command
    }
    if (c.scenario == Scenario::LostBeforeReady) {
        b.boot_ms = 2000; // the ready byte two seconds after each open
    }
    ASSERT_NO_FATAL_FAILURE(boot(b));

    switch (c.scenario) {
    case Scenario::Present:
        ASSERT_TRUE(guest.plug());
        ASSERT_NO_FATAL_FAILURE(start_program());
        ASSERT_NO_FATAL_FAILURE(move_once());
        EXPECT_EQ(boardsim::position(board), 1);
        ASSERT_NO_FATAL_FAILURE(leave());
        break;

    case Scenario::PluggedLate:
        ASSERT_TRUE(guest.start_program());
        ASSERT_TRUE(guest.screen().wait_text(texts::waiting_line)) << guest.screen().dump();
        ASSERT_TRUE(guest.plug());
        ASSERT_TRUE(guest.screen().wait_text(texts::title, rig_patience)) << guest.screen().dump();
        ASSERT_NO_FATAL_FAILURE(move_once());
        ASSERT_NO_FATAL_FAILURE(leave());
        break;

    case Scenario::LostInMove:
    case Scenario::ReplugRestart: {
        ASSERT_TRUE(guest.plug());
        ASSERT_NO_FATAL_FAILURE(start_program());
        ASSERT_TRUE(guest.send(keys::right));
        ASSERT_TRUE(boardsim::wait_for(
            board, [](const boardsim::Status& s) { return s.commands >= 1; }, harness::patience));
        ASSERT_TRUE(guest.unplug());
        ASSERT_TRUE(guest.screen().wait_text(lost_connection)) << guest.screen().dump();
        std::optional<long> ticks = cpu_ticks_in_a_second();
        ASSERT_TRUE(ticks.has_value());
        EXPECT_LT(*ticks, 25) << "the program spun after the loss";
        if (c.scenario == Scenario::LostInMove) {
            ASSERT_NO_FATAL_FAILURE(leave());
            break;
        }
        // Plugged back while the program still runs: the device comes back
        // under its own name, as the program no longer holds the old one.
        ASSERT_TRUE(guest.plug()) << "the board did not come back as " << guest.device();
        std::string nodes;
        guest.run("ls /dev/ttyACM* /dev/ttyUSB*", &nodes);
        ASSERT_NO_FATAL_FAILURE(leave());
        unsigned before = opens();
        ASSERT_NO_FATAL_FAILURE(start_program());
        EXPECT_TRUE(boardsim::wait_opened(board, harness::patience, before + 1));
        ASSERT_NO_FATAL_FAILURE(move_once());
        ASSERT_NO_FATAL_FAILURE(leave());
        EXPECT_EQ(nodes.find("ttyACM1"), std::string::npos) << nodes;
        EXPECT_EQ(nodes.find("ttyUSB1"), std::string::npos) << nodes;
        break;
    }

    case Scenario::LostBeforeReady: {
        ASSERT_TRUE(guest.plug());
        unsigned before = opens();
        ASSERT_TRUE(guest.start_program());
        ASSERT_TRUE(boardsim::wait_opened(board, harness::patience, before + 1));
        ASSERT_TRUE(guest.screen().wait_text(texts::waiting_line)) << guest.screen().dump();
        ASSERT_TRUE(guest.unplug());
        unsigned unplugged = opens();
        auto plugged_at = Clock::now();
        ASSERT_TRUE(guest.plug());
        auto node_at = Clock::now();
        ASSERT_TRUE(boardsim::wait_opened(board, harness::patience, unplugged + 1));
        double after_node = std::chrono::duration<double>(Clock::now() - node_at).count();
        double after_plug = std::chrono::duration<double>(Clock::now() - plugged_at).count();
        std::cout << "board found " << after_plug << " s after the plug, " << after_node
                  << " s after its node came\n";
        EXPECT_LT(after_node, 1.5) << "the program did not look again twice a second";
        ASSERT_TRUE(guest.screen().wait_text(texts::title, rig_patience)) << guest.screen().dump();
        ASSERT_NO_FATAL_FAILURE(move_once());
        ASSERT_NO_FATAL_FAILURE(leave());
        break;
    }

    case Scenario::IdleReplug: {
        ASSERT_TRUE(guest.plug());
        ASSERT_NO_FATAL_FAILURE(start_program());
        ASSERT_NO_FATAL_FAILURE(move_once());
        // The board has sent its r; the program shows the next move length
        // only once it has read that r and takes keys again. So the board is
        // pulled out with nothing on the wire, as the scenario says (QEMU 7.2
        // also dies in usb_wakeup when a byte for its FT232 is read while
        // the device is deleted).
        ASSERT_TRUE(guest.send("m"));
        ASSERT_TRUE(guest.screen().wait_text(texts::move_text(8))) << guest.screen().dump();
        ASSERT_TRUE(guest.unplug());
        // Seen within a pass of the menu, with no key pressed.
        EXPECT_TRUE(guest.screen().wait_text("Lost connection to the controller board"))
            << guest.screen().dump();
        std::string holds;
        guest.run("ls -l /proc/$(pidof " + guest.program().substr(guest.program().rfind('/') + 1) +
                      ")/fd",
                  &holds);
        EXPECT_TRUE(guest.plug()) << "the board came back under another name; the program holds:\n"
                                  << holds;
        ASSERT_NO_FATAL_FAILURE(leave());
        unsigned before = opens();
        ASSERT_NO_FATAL_FAILURE(start_program());
        EXPECT_TRUE(boardsim::wait_opened(board, harness::patience, before + 1));
        ASSERT_NO_FATAL_FAILURE(move_once());
        ASSERT_NO_FATAL_FAILURE(leave());
        break;
    }

    case Scenario::Modes: {
        ASSERT_TRUE(guest.plug());
        std::string fresh_text;
        std::optional<SttyModes> fresh = line_modes(&fresh_text);
        ASSERT_TRUE(fresh.has_value());
        std::cout << "a fresh " << guest.device() << ":\n" << fresh_text;
        // The simulated board's line starts as the real driver's does.
        termios sim = boardsim::fresh_line_modes();
        EXPECT_EQ(fresh->iflag, sim.c_iflag);
        EXPECT_EQ(fresh->oflag, sim.c_oflag);
        EXPECT_EQ(fresh->cflag, sim.c_cflag);
        EXPECT_EQ(fresh->lflag, sim.c_lflag);
        for (std::size_t i = 0; i < fresh->cc.size() && i < NCCS; ++i) {
            EXPECT_EQ(fresh->cc[i], sim.c_cc[i]) << "control character " << i;
        }

        ASSERT_NO_FATAL_FAILURE(start_program());
        ASSERT_NO_FATAL_FAILURE(move_once());
        std::string set_text;
        std::optional<SttyModes> set = line_modes(&set_text);
        ASSERT_TRUE(set.has_value());
        std::cout << guest.device() << " as the program set it:\n" << set_text;
        EXPECT_EQ(set->cflag & CBAUD, static_cast<unsigned long>(B115200)) << set_text;
        EXPECT_EQ(set->cflag & CSIZE, static_cast<unsigned long>(CS8));
        EXPECT_EQ(set->cflag & (CREAD | CLOCAL), static_cast<unsigned long>(CREAD | CLOCAL));
        EXPECT_EQ(set->cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(set->iflag & (IXON | IXOFF | IXANY), 0u);
        EXPECT_EQ(set->lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
        EXPECT_EQ(set->oflag & OPOST, 0u);
        ASSERT_GT(set->cc.size(), static_cast<std::size_t>(VMIN));
        EXPECT_EQ(set->cc[VMIN], 0u);
        EXPECT_EQ(set->cc[VTIME], 20u);
        ASSERT_NO_FATAL_FAILURE(leave());
        // The device keeps them when the program has let go of it, as the
        // simulated board's line does from one open to the next.
        std::optional<SttyModes> kept = line_modes();
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->iflag, set->iflag);
        EXPECT_EQ(kept->oflag, set->oflag);
        EXPECT_EQ(kept->cflag, set->cflag);
        EXPECT_EQ(kept->lflag, set->lflag);
        break;
    }
    }
}

std::vector<Case> cases() {
    std::vector<Case> all;
    const std::pair<const char*, Scenario> scenarios[] = {
        {"Present", Scenario::Present},
        {"PluggedLate", Scenario::PluggedLate},
        {"LostInMove", Scenario::LostInMove},
        {"ReplugRestart", Scenario::ReplugRestart},
        {"LostBeforeReady", Scenario::LostBeforeReady},
        {"Modes", Scenario::Modes},
        {"IdleReplug", Scenario::IdleReplug}};
    for (auto [driver_name, driver] :
         {std::pair{"CdcAcm", Driver::Acm}, {"FtdiSio", Driver::Ftdi}}) {
        for (auto [name, scenario] : scenarios) {
            all.push_back({std::string(driver_name) + "_" + name, driver, scenario});
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Drivers, KernelRig, ::testing::ValuesIn(cases()), case_name<Case>);

} // namespace
