// avr-board's reading of a boot loader's .hex: what libsimavr says of its
// records reaches avr-board's stderr, but its complaint about the type-03
// record (the start address avr-objcopy ends every boot loader's .hex with).
#include "harness/avr_board.hpp"
#include "harness/expect.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

using harness::PrintTo;

// A .hex of one instruction at the Uno's boot section (0x7E00, "rjmp .-2"),
// the given record after it, and the end-of-file record.
std::string boot_hex(const char* record) {
    return std::string(":027E0000FFCFB2\n") + record + "\n:00000001FF\n";
}

struct HexRecord {
    const char* name;
    const char* record;    // the record after the data
    const char* complaint; // what libsimavr says of it
    bool passed_on;        // whether avr-board's stderr shows it
};

class BootLoaderHex : public harness::EmulatedChipTest,
                      public ::testing::WithParamInterface<HexRecord> {};

TEST_P(BootLoaderHex, ShowsLibsimavrsComplaintsButTheOneAboutTheStartAddress) {
    {
        std::ofstream file(dir.file("boot.hex"));
        file << boot_hex(GetParam().record);
    }
    ASSERT_TRUE(start_board(harness::Uno, "", {"--bootloader", dir.file("boot.hex")}));
    EXPECT_EQ(board.stop(), std::optional<int>(0));
    EXPECT_EQ(board.log().find(GetParam().complaint) != std::string::npos, GetParam().passed_on)
        << board.log();
}

const HexRecord HexRecords[] = {
    // Start Segment Address (CS:IP), as avr-objcopy writes it: an AVR starts
    // at its boot section whatever it says.
    {"StartSegmentAddress", ":0400000300007E007B", "unsupported check type 03", false},
    // Start Linear Address: no boot loader's .hex has one; said as it is.
    {"StartLinearAddress", ":0400000500007E0079", "unsupported check type 05", true},
};

INSTANTIATE_TEST_SUITE_P(Records, BootLoaderHex, ::testing::ValuesIn(HexRecords),
                         harness::case_name<HexRecord>);

} // namespace
