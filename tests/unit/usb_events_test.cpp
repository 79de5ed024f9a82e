// usbmon's text lines, as captured in the rig's guest from the real cdc_acm
// and ftdi_sio drivers, and the board's USB chip events they make.
#include "usb_events.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using usbwatch::Devices;
using usbwatch::events_for;
using usbwatch::parse_usbmon_line;

// One usbmon line and the events it must give, in order. An empty list stands both for a line that
// does not parse and for a request that parses but has nothing to report; the table does not tell
// the two apart.
struct LineCase {
    const char* what;
    const char* line;
    std::vector<std::string> events; // after the device's first line, if it is the first
};

// Each line on a device that has already been seen (its "dtr 0 rts 0" said).
const LineCase line_cases[] = {
    {"cdc_acm: the line coding at the probe, 9600 8N1",
     "ffff88800654b6c0 3128808 S Co:3:002:0 s 21 20 0000 0000 0007 7 = 80250000 000008",
     {"coding 9600 8 n 1"}},
    {"cdc_acm: DTR and RTS on at the open",
     "ffff88800654b6c0 3808614 S Co:3:002:0 s 21 22 0003 0000 0000 0",
     {"dtr 1 rts 1"}},
    {"cdc_acm: 115200 8N1",
     "ffff88800654b6c0 3809731 S Co:3:002:0 s 21 20 0000 0000 0007 7 = 00c20100 000008",
     {"coding 115200 8 n 1"}},
    {"cdc_acm: DTR and RTS off at the close",
     "ffff88800654b6c0 3811200 S Co:3:002:0 s 21 22 0000 0000 0000 0",
     {"dtr 0 rts 0"}},
    {"cdc_acm: 57600, 7 bits, odd parity, 2 stop bits",
     "ffff88800654b6c0 4153761 S Co:3:002:0 s 21 20 0000 0000 0007 7 = 00e10000 020107",
     {"coding 57600 7 o 2"}},
    {"ftdi_sio: 9600 8N1 at the open: the data format",
     "ffff88800f8e5a80 3161022 S Co:1:002:0 s 40 04 0008 0000 0000 0",
     {"coding 9600 8 n 1"}},
    {"ftdi_sio: the divisor of 115200 baud",
     "ffff88800f8e5a80 3219354 S Co:1:002:0 s 40 03 001a 0000 0000 0",
     {"coding 115385 8 n 1"}},
    {"ftdi_sio: the divisor of 57600 baud, a fraction of 1/8",
     "ffff88800f8e5a80 3206214 S Co:1:002:0 s 40 03 c034 0000 0000 0",
     {"coding 57554 8 n 1"}},
    {"ftdi_sio: 6 bits (sent as 0), even parity: the chip has no such coding",
     "ffff88800f8e5a80 3188577 S Co:1:002:0 s 40 04 0200 0000 0000 0",
     {"raw 1:002 40 04 0200 0000 0000"}},
    {"ftdi_sio: DTR and RTS on",
     "ffff88800f8e5a80 3167390 S Co:1:002:0 s 40 01 0303 0000 0000 0",
     {"dtr 1 rts 1"}},
    {"ftdi_sio: XON/XOFF flow control (the tty's default IXON)",
     "ffff88800f8e5a80 3164602 S Co:1:002:0 s 40 02 1311 0400 0000 0",
     {"flow 1311 0400"}},
    {"ftdi_sio: RTS/CTS flow control",
     "ffff88800f8e5a80 3172643 S Co:1:002:0 s 40 02 0000 0100 0000 0",
     {"flow 0000 0100"}},
    {"ftdi_sio: no flow control",
     "ffff88800f8e5a80 3175250 S Co:1:002:0 s 40 02 0000 0000 0000 0",
     {"flow 0000 0000"}},
    {"ftdi_sio: the reset at the open makes nothing",
     "ffff88800f8e5a80 3156420 S Co:1:002:0 s 40 00 0000 0000 0000 0",
     {}},
    {"cdc_acm: the completion of a request", "ffff88800654b6c0 3129233 C Co:3:002:0 0 7 >", {}},
    {"a hub's port feature", "ffff8880064e0780 2896971 S Co:2:001:0 s 23 03 001b 0701 0000 0", {}},
    {"SET_ADDRESS", "ffff8880064e0780 3100905 S Co:3:000:0 s 00 05 0002 0000 0000 0", {}},
    {"an IN request", "ffff888006547600 3123140 S Ci:3:002:0 s 80 06 0302 0409 00ff 255 <", {}},
    {"a completion with data",
     "ffff8880064e0780 2975169 C Ci:3:000:0 0 18 = 12010002 02000040 2505a7a4 01060102 0001",
     {}},
    {"a bulk transfer", "ffff888006547600 4123140 S Bo:3:002:2 -115 1 = 58", {}},
};

// The case's description, for gtest's messages.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.what;
}

// The plain TESTs below share this suite name, but the cases of the table run under the prefix
// Captured/, so a filter of UsbmonLine.* picks only the plain ones.
class UsbmonLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(UsbmonLine, MakesItsEvents) {
    const LineCase& c = GetParam();
    // A fresh map for each case, so no case depends on the order of the table. Every address that
    // the table's Co lines use is entered beforehand; without its entry a device would first
    // report "dtr 0 rts 0" and the expected lists would not match.
    Devices devices;
    devices["3:002"] = {};
    devices["2:001"] = {};
    devices["3:000"] = {};
    // The ftdi_sio cases lean on what an empty entry holds: a data format request alone must read
    // back with 9600 baud, and a divisor request alone with 8 n 1, as each request carries only
    // its half of the coding.
    devices["1:002"] = {};
    std::vector<std::string> events;
    // A line that does not parse leaves events empty, which is what the cases with {} expect.
    if (std::optional<usbwatch::Request> r = parse_usbmon_line(c.line)) {
        events = events_for(devices, *r);
    }
    EXPECT_EQ(events, c.events) << c.what << "\n" << c.line;
}

INSTANTIATE_TEST_SUITE_P(Captured, UsbmonLine, ::testing::ValuesIn(line_cases));

TEST(UsbmonLine, FieldsOfASetupPacket) {
    std::optional<usbwatch::Request> r = parse_usbmon_line(
        "ffff88800654b6c0 3809731 S Co:3:002:0 s 21 20 0000 0000 0007 7 = 00c20100 000008");
    // ASSERT, not EXPECT: the test must stop here, since the lines below dereference r.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->device, "3:002");
    EXPECT_EQ(r->request_type, 0x21u);
    EXPECT_EQ(r->request, 0x20u);
    EXPECT_EQ(r->length, 7u);
    // The dump's groups are joined across the space into seven bytes, as many as the length field
    // says. The first four are the rate with the low byte first: 00 c2 01 00 is 0x0001c200,
    // 115200.
    EXPECT_EQ(r->data, (std::vector<std::uint8_t>{0x00, 0xc2, 0x01, 0x00, 0x00, 0x00, 0x08}));
}

// Each line breaks in its own way: nothing at all, a missing timestamp and a setup packet cut
// short, a digit that is not hex, an address without its second colon, and data that ends in half
// a byte.
TEST(UsbmonLine, BrokenLinesMakeNothing) {
    for (const char* line :
         {"", "ffff S Co:3:002:0 s 21 22", "ffff 1 S Co:3:002:0 s 21 2x 0003 0000 0000 0",
          "ffff 1 S Co:3002 s 21 22 0003 0000 0000 0",
          "ffff 1 S Co:3:002:0 s 21 20 0000 0000 0007 7 = 00c2010"}) {
        EXPECT_FALSE(parse_usbmon_line(line).has_value()) << line;
    }
}

// The FT232's modem control: bits 8 and 9 say which line a request sets,
// the other keeps its state.
TEST(UsbmonLine, AnFt232ModemRequestSetsOnlyTheLinesItNames) {
    // One map serves all the calls below, so each expectation builds on the line states left by
    // the one before; reordering them changes the results.
    Devices devices;
    devices["1:002"] = {};
    auto request = [](unsigned value) {
        usbwatch::Request r;
        r.device = "1:002";
        r.request_type = 0x40;
        r.request = 0x01;
        r.value = value;
        return r;
    };
    EXPECT_EQ(events_for(devices, request(0x0303)), std::vector<std::string>{"dtr 1 rts 1"});
    // Bit 8 names DTR and bit 0 gives its new state, 0. Bit 9 is clear, so RTS stays at the 1 set
    // by 0x0303.
    EXPECT_EQ(events_for(devices, request(0x0100)), std::vector<std::string>{"dtr 0 rts 1"});
    // Bit 9 names RTS and bit 1 turns it off; DTR is still 0 from the request before.
    EXPECT_EQ(events_for(devices, request(0x0200)), std::vector<std::string>{"dtr 0 rts 0"});
    EXPECT_EQ(events_for(devices, request(0x0101)), std::vector<std::string>{"dtr 1 rts 0"});
    EXPECT_EQ(events_for(devices, request(0x0300)), std::vector<std::string>{"dtr 0 rts 0"});
}

// The FT232's baud divisor (wValue, wIndex) as ftdi_sio sends it for a
// rate, and the rate the chip then runs at: 3 MBd over 14 whole bits and a
// fraction in eighths coded in wValue's bits 14-15 and wIndex's bit 0.
struct Divisor {
    const char* what;
    // The setup packet's wValue and wIndex; only bit 0 of index plays a part in the fraction.
    unsigned value, index;
    std::uint32_t baud;
};

// The fraction's code is not a count of eighths. With index 0, the top two bits 0 to 3 mean 0,
// 1/2, 1/4 and 1/8; with index 1, they mean 3/8, 5/8, 6/8 and 7/8. So 0xc034 is 52 + 1/8, and
// 3000000 / 52.125 gives 57554. The values 0 and 1 stand outside the division: they mean 3000000
// and 2000000.
const Divisor divisors[] = {
    {"9600 (captured)", 0x4138, 0, 9600},
    {"57600 (captured)", 0xc034, 0, 57554},
    {"115200 (captured)", 0x001a, 0, 115385},
    {"2000000, the chip's case 1 (captured)", 0x0001, 0, 2000000},
    {"3000000, the chip's case 0 (captured)", 0x0000, 0, 3000000},
    {"1200", 0x09c4, 0, 1200},
    {"19200, 1/4", 0x809c, 0, 19200},
    {"38400, 1/8", 0xc04e, 0, 38400},
    {"460800, 1/2", 0x4006, 0, 461538},
    {"921600, 1/4", 0x8003, 0, 923077},
    {"14400, 3/8: wIndex's bit", 0x00d0, 1, 14397},
    {"5/8", 0x40d0, 1, 14380},
    {"6/8", 0x80d0, 1, 14371},
    {"7/8", 0xc0d0, 1, 14363},
};

// The case's description, for gtest's messages.
void PrintTo(const Divisor& d, std::ostream* os) {
    *os << d.what;
}

class Ft232Divisor : public ::testing::TestWithParam<Divisor> {};

TEST_P(Ft232Divisor, GivesItsRate) {
    const Divisor& d = GetParam();
    // The match is exact, so the rate must be rounded to the nearest integer: 3000000 / 26 is
    // 115384.6 and has to come out as 115385, not 115384.
    EXPECT_EQ(usbwatch::ft232_baud(d.value, d.index), d.baud) << d.what;
}

INSTANTIATE_TEST_SUITE_P(Kernel, Ft232Divisor, ::testing::ValuesIn(divisors));

// A device's first request: its lines from off first, as a chip powered up.
TEST(UsbmonLine, ANewDeviceStartsWithItsLinesOff) {
    // Left empty on purpose, unlike the maps above: the address must be unknown when the first
    // request arrives.
    Devices devices;
    auto r = parse_usbmon_line("ffff88800654b6c0 3808614 S Co:3:002:0 s 21 22 0003 0000 0000 0");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(events_for(devices, *r), (std::vector<std::string>{"dtr 0 rts 0", "dtr 1 rts 1"}));
    // The first call has entered the device, so the off line does not come again. The request
    // itself is still reported, though it changes neither line.
    EXPECT_EQ(events_for(devices, *r), (std::vector<std::string>{"dtr 1 rts 1"}));
    // Plugged back, the board has another address.
    r->device = "3:003";
    // State is kept by address, so the same request under a new one starts from off again,
    // whatever 3:002 had set.
    EXPECT_EQ(events_for(devices, *r), (std::vector<std::string>{"dtr 0 rts 0", "dtr 1 rts 1"}));
}

} // namespace
