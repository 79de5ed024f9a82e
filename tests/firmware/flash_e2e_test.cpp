// The users' own flashing command on every board of the table: tools/flash.sh
// (what `make flash` runs), with the table's programmer and flags as the
// build wrote them into its boards.sh, flashes the emulated board through its
// boot loader at the port given, and the real program then moves it. A wrong
// programmer or flag in the table fails here. What the boot loaders do, as
// measured: harness/board_boot.hpp.
#include "harness/board_boot.hpp"

#include "harness/avr_board.hpp"
#include "harness/expect.hpp"
#include "harness/harness.hpp"

#include "firmware/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

extern char** environ;

namespace {

using harness::PrintTo;
using harness::TestBoard;

class BoardFlash : public e2e::BoardBoot, public ::testing::WithParamInterface<TestBoard> {
  protected:
    void SetUp() override {
        kind = &GetParam();
        BoardBoot::SetUp();
    }

    void show_more() override {
        BoardBoot::show_more();
        std::cerr << "---- flash.sh ----\n" << flash_out_;
    }

    // Runs flash.sh BUILD BOARD PORT in a process group of its own; its exit
    // status, or nothing when it did not end in time (the group is killed).
    std::optional<int> flash(const std::string& port, harness::Patience p) {
        std::string out = dir.file("flash.out");
        pid_t pid = start_logged({FLASH_SH, FLASH_BUILD_DIR, kind->table, port}, out, true);
        if (pid < 0) {
            flash_out_ = "flash.sh did not start";
            return std::nullopt;
        }
        return wait_logged(pid, out, p, flash_out_, true);
    }

    std::string flash_out_;
};

// flash.sh flashes the board (an empty application section behind its boot
// loader) and verifies; the program then meets the firmware, and a move each
// way gives exactly its pulses on the board's DIR level and its "r".
TEST_P(BoardFlash, FlashShFlashesItAndTheProgramMovesIt) {
    if (!need_avrdude()) {
        SKIP_OR_FAIL() << "avrdude is not installed (apt-get install avrdude)";
    }
    ASSERT_NO_FATAL_FAILURE(boot_board(false));
    // avrdude's own retries with a wrong programmer take about half a minute.
    std::optional<int> status = flash(board.link, harness::patience * 4);
    ASSERT_TRUE(status.has_value()) << "flash.sh did not end";
    ASSERT_EQ(*status, 0) << "flash.sh " << kind->table << " failed";
    EXPECT_NE(flash_out_.find("bytes of flash verified"), std::string::npos);

    ASSERT_NO_FATAL_FAILURE(start_host(host));
    ASSERT_TRUE(host.wait_row(3, "current value = 1 step(s)"));
    for (const harness::Direction& direction : harness::Directions) {
        ASSERT_NO_FATAL_FAILURE(
            harness::check_move(host, board, direction, harness::Cycle[0], DIR_CLOCKWISE_LEVEL));
    }
    EXPECT_TRUE(harness::leave(host));
}

INSTANTIATE_TEST_SUITE_P(Boards, BoardFlash, ::testing::ValuesIn(harness::Boards),
                         harness::case_name<TestBoard>);

} // namespace
