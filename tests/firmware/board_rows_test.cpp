// The tests' own table of the boards (harness::Boards, tests/harness/
// avr_board.hpp) against the board table (boards/boards.cmake): a board of
// the table without its tests' row, or a row of no board, fails here, naming
// the row; so does a chip or boot loader whose files the build did not make
// while it made the firmware or the boot loaders.
#include "harness/avr_board.hpp"
#include "harness/real_parts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace {

using harness::TestBoard;

TEST(BoardRows, EveryBoardOfTheTableHasItsTestsRow) {
    for (const char* name : harness::built::table_boards) {
        EXPECT_NE(harness::find_board(name), nullptr)
            << "the board " << name << " of boards/boards.cmake has no row in the tests' table: "
            << "add its row (.table = \"" << name << "\") to harness::Boards in "
            << "tests/harness/avr_board.hpp";
    }
}

TEST(BoardRows, EveryTestsRowIsABoardOfTheTable) {
    for (const TestBoard& board : harness::Boards) {
        bool in_table = false;
        for (std::string_view name : harness::built::table_boards) {
            in_table = in_table || name == board.table;
        }
        EXPECT_TRUE(in_table) << "harness::Boards' row " << board.name << " names the board "
                              << board.table << ", which boards/boards.cmake has not";
    }
}

// Each row's images and boot loader are there, once the firmware and the
// boot loaders are built at all.
TEST(BoardRows, EveryBoardsFilesAreBuilt) {
    if (!harness::built::firmware) {
        SKIP_OR_FAIL() << "the firmware is not built (avr-g++ or avr-board missing)";
    }
    auto check = [](const char* what, const char* of, const TestBoard& board) {
        const char* path = harness::built_file(what, of);
        EXPECT_TRUE(*path != '\0' && std::filesystem::exists(path))
            << board.name << ": no " << what << " of " << of << " built"
            << (*path != '\0' ? std::string(" at ") + path : std::string());
    };
    for (const TestBoard& board : harness::Boards) {
        check("elf", board.part, board);
        check("hex", board.part, board);
        if (harness::built::boot_loaders) {
            check("boot loader", board.boot_loader, board);
        }
    }
}

} // namespace
