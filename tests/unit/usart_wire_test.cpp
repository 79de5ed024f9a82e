// The serial wire between a board's USB chip and its USART, bit by bit: which
// bytes come through a receiver whose rate or framing is not the sender's.
// Each case says, from the frames themselves, which bytes survive when sent
// alone on an idle line, and whether all 256 survive back to back.
#include "usart_wire.hpp"

#include "harness/expect.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using avrboard::board_coding;
using avrboard::Coding;
using avrboard::coding_at;
using avrboard::Received;
using avrboard::usart_coding;
using avrboard::wire_garbled;
using avrboard::wire_transfer;
using harness::PrintTo;

// A coding of the host's side at exactly baud.
Coding host(std::uint32_t baud, int bits = 8, char parity = 'n', int stop_halves = 2) {
    return coding_at(baud, bits, parity, stop_halves);
}

// The even parity of the low bits bits of byte (1: an odd number of ones).
unsigned parity(unsigned byte, int bits = 8) {
    return static_cast<unsigned>(std::popcount(byte & ((1u << bits) - 1))) & 1u;
}

// All 256 byte values, in order.
std::vector<std::uint8_t> every_byte() {
    std::vector<std::uint8_t> bytes;
    for (unsigned b = 0; b < 256; b++) {
        bytes.push_back(static_cast<std::uint8_t>(b));
    }
    return bytes;
}

// Whether received is exactly sent, without errors.
bool intact(const std::vector<std::uint8_t>& sent, const std::vector<Received>& received) {
    return wire_garbled(sent, received) == 0;
}

struct WireCase {
    const char* name;
    Coding from;
    Coding to;
    std::function<bool(unsigned)> survives_alone;
    bool stream_intact; // all 256 back to back come through
};

bool always(unsigned) {
    return true;
}

bool never(unsigned) {
    return false;
}

const WireCase WireCases[] = {
    {"TheBoardToItself", board_coding(), board_coding(), always, true},
    // 2.1 % apart: well within what a receiver that samples mid-bit takes.
    {"HostAt115200ToTheBoardAt117647", host(115200), board_coding(), always, true},
    {"BoardAt117647ToAHostAt115200", board_coding(), host(115200), always, true},
    // 4 % either way: the stop bit's sample still lies within the stop bit.
    {"FourPercentSlowToTheBoard", host(112941), board_coding(), always, true},
    {"FourPercentFastToTheBoard", host(122353), board_coding(), always, true},
    // 8 % slow: the board's samples of data bits 5, 6, 7 and the stop bit
    // fall on the host's bits 4, 5, 6 and 7.
    {"EightPercentSlowToTheBoard", host(108235), board_coding(),
     [](unsigned b) { return (b & 0xf0) == 0xf0; }, false},
    // 9600: the board samples a whole frame inside the start bit (0x00 with
    // a frame error); a host at 9600 samples the board's whole frame in its
    // start bit and then an idle line.
    {"HostAt9600ToTheBoard", host(9600), board_coding(), never, false},
    {"BoardToAHostAt9600", board_coding(), host(9600), never, false},
    // 57600: every bit the board samples twice, or the host skips every other.
    {"HostAt57600ToTheBoard", host(57600), board_coding(), never, false},
    {"BoardToAHostAt57600", board_coding(), host(57600), never, false},
    // The same rate, other framings; receivers check the first stop bit only.
    {"TwoStopBitsToOne", host(115200, 8, 'n', 4), host(115200), always, true},
    {"OneStopBitToTwo", host(115200), host(115200, 8, 'n', 4), always, true},
    {"OneAndAHalfStopBitsToOne", host(115200, 8, 'n', 3), host(115200), always, true},
    // 7E1 into 8N1: the parity bit is taken as data bit 7.
    {"SevenEvenToEightNone", host(115200, 7, 'e'), host(115200),
     [](unsigned b) { return (b >> 7) == parity(b, 7); }, false},
    // 8N1 into 7E1: bit 7 is taken as the parity bit and checked, the value
    // keeps 7 bits.
    {"EightNoneToSevenEven", host(115200), host(115200, 7, 'e'),
     [](unsigned b) { return b < 0x80 && parity(b, 7) == 0; }, false},
    // 8E1 into 8N1: the parity bit is taken as the stop bit.
    {"EightEvenToEightNone", host(115200, 8, 'e'), host(115200),
     [](unsigned b) { return parity(b) == 1; }, false},
    // 8N1 into 8E1 or 8O1: the stop bit is taken as the parity bit, and the
    // stop bit is the idle line after a lone byte.
    {"EightNoneToEightEven", host(115200), host(115200, 8, 'e'),
     [](unsigned b) { return parity(b) == 1; }, false},
    {"EightNoneToEightOdd", host(115200), host(115200, 8, 'o'),
     [](unsigned b) { return parity(b) == 0; }, false},
    // The old Nano's boot loader: divider 16 without double speed, 58824
    // baud, 2.1 % from the 57600 of avrdude -b 57600, and half the firmware's.
    {"HostAt57600ToTheOldNanosBootLoader", host(57600), usart_coding(57600, 16, false), always,
     true},
    {"TheOldNanosBootLoaderToAHostAt57600", usart_coding(57600, 16, false), host(57600), always,
     true},
    // At 115200 into it, the boot loader's samples of data bits 0 to 3 fall
    // on the host's bits 1, 3, 5 and 7, the rest on its stop bit and the
    // idle line: 0xff alone comes through.
    {"HostAt115200ToTheOldNanosBootLoader", host(115200), usart_coding(57600, 16, false),
     [](unsigned b) { return b == 0xff; }, false},
    {"EightMarkToEightNone", host(115200, 8, 'm'), host(115200), always, true},
    {"EightSpaceToEightNone", host(115200, 8, 's'), host(115200), never, false},
};

class Wire : public ::testing::TestWithParam<WireCase> {};

TEST_P(Wire, PassesTheBytesThatItsFramesLetThrough) {
    const WireCase& c = GetParam();
    int survived = 0;
    for (unsigned b = 0; b < 256; b++) {
        std::vector<std::uint8_t> sent = {static_cast<std::uint8_t>(b)};
        bool got = intact(sent, wire_transfer(sent, c.from, c.to));
        EXPECT_EQ(got, c.survives_alone(b)) << "byte 0x" << std::hex << b;
        survived += got ? 1 : 0;
    }
    std::vector<std::uint8_t> all = every_byte();
    std::vector<Received> received = wire_transfer(all, c.from, c.to);
    EXPECT_EQ(intact(all, received), c.stream_intact)
        << wire_garbled(all, received) << " of 256 garbled back to back, " << 256 - survived
        << " alone";
}

INSTANTIATE_TEST_SUITE_P(Codings, Wire, ::testing::ValuesIn(WireCases),
                         harness::case_name<WireCase>);

// Back to back, a receiver that takes a frame one bit longer than the
// sender's samples the next start bit as its stop bit: a frame error, and it
// has missed that start edge, so it resynchronises on a falling edge inside
// the next byte. Far more bytes are lost than when each comes alone.
TEST(WireStream, AFrameLongerThanTheSendersLosesTheNextStartBit) {
    Coding from = host(115200);
    Coding to = host(115200, 8, 'e');
    std::vector<std::uint8_t> all = every_byte();
    std::size_t alone = 0;
    for (std::uint8_t b : all) {
        std::vector<std::uint8_t> one = {b};
        alone += wire_garbled(one, wire_transfer(one, from, to));
    }
    std::vector<Received> stream = wire_transfer(all, from, to);
    EXPECT_EQ(alone, 128u);
    EXPECT_GT(wire_garbled(all, stream), alone);
    EXPECT_NE(stream.size(), all.size());
}

// A step command from a host at 9600 reaches the board as frames cut from
// its low bits (each 0x00 with a frame error), and the board's "X" reaches a
// host at 9600 as 0xff: neither side can read the other.
TEST(WireStream, At9600NeitherSideReadsTheOther) {
    std::vector<std::uint8_t> step = {0x17};
    std::vector<Received> at_board = wire_transfer(step, host(9600), board_coding());
    ASSERT_FALSE(at_board.empty());
    for (const Received& byte : at_board) {
        EXPECT_EQ(byte.byte, 0x00);
        EXPECT_TRUE(byte.frame_error);
    }
    std::vector<std::uint8_t> ready = {'X'};
    std::vector<Received> at_host = wire_transfer(ready, board_coding(), host(9600));
    ASSERT_EQ(at_host.size(), 1u);
    EXPECT_EQ(at_host[0].byte, 0xff);
    EXPECT_FALSE(at_host[0].frame_error);
}

// The coding lines of the USB chip: what parses, and how it reads back.
TEST(CodingText, ParsesWhatTheUsbChipIsToldAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool ok;
        const char* back;
    };
    const Case cases[] = {
        {"115200 8 n 1", true, "115200 8 n 1"},
        {"9600 7 e 2", true, "9600 7 e 2"},
        {"300 5 m 1.5", true, "300 5 m 1.5"},
        {"  57600   8 o 1 ", true, "57600 8 o 1"},
        {"115200 9 n 1", false, ""},
        {"115200 4 n 1", false, ""},
        {"115200 8 x 1", false, ""},
        {"115200 8 n 3", false, ""},
        {"0 8 n 1", false, ""},
        {"-9600 8 n 1", false, ""},
        {"115200 8 n", false, ""},
        {"115200 8 n 1 x", false, ""},
        {"fast 8 n 1", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Coding coding = board_coding();
        EXPECT_EQ(avrboard::parse_coding(c.text, coding), c.ok);
        if (c.ok) {
            EXPECT_EQ(avrboard::coding_text(coding), c.back);
        } else {
            EXPECT_EQ(avrboard::coding_text(coding), "115200 8 n 1");
        }
    }
    EXPECT_TRUE(avrboard::same_coding(board_coding(), host(115200)));
    EXPECT_FALSE(avrboard::same_coding(board_coding(), host(115200, 8, 'n', 4)));
}

} // namespace
