// usb_events: what the host's USB serial driver asks of the board's USB chip,
// read from usbmon's text lines, as the event lines the emulated board's USB
// chip takes (avr-board --usb-chip; their grammar is UsbChipLines in
// sim/avr/usb_chip.hpp), and one line more, which the board ignores:
//   flow <wValue in hex> <wIndex in hex>  (the FT232's flow control)
//
// Principles:
//  - Only submissions of control transfers to a device ("S Co:" with a
//    setup packet) count: what the driver asked for, whatever the device
//    answered. Their data bytes (the line coding) come on the same line.
//  - cdc_acm's class requests (bmRequestType 0x21): SET_LINE_CODING (0x20)
//    and SET_CONTROL_LINE_STATE (0x22). ftdi_sio's vendor requests (0x40):
//    modem control (0x01), flow control (0x02), baud divisor (0x03), data
//    format (0x04), latency timer (0x09). Nothing else makes a line: hubs'
//    and the standard requests are neither.
//  - Each device (bus and address) has its own state, which starts as a
//    freshly powered chip's: DTR and RTS off, 9600 8 n 1. The first request
//    of a device not seen before says "dtr 0 rts 0" first, so a board that
//    comes back with a new address sees its lines from off, as after power-up.
//  - An FT232 request changes one part of the coding or one modem line at a
//    time; the line written is the whole state after it.
//  - Pure functions: no state outside their arguments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace usbwatch {

// A control transfer the host submitted to a device, from one usbmon line.
struct Request {
    std::string device; // "bus:address", as "3:002"
    unsigned request_type = 0;
    unsigned request = 0;
    unsigned value = 0;
    unsigned index = 0;
    unsigned length = 0;
    std::vector<std::uint8_t> data; // the OUT data that the line carries
};

// The submission of an OUT control transfer in a usbmon text line; nothing
// for any other line (completions, bulk, interrupt, IN transfers).
std::optional<Request> parse_usbmon_line(std::string_view line);

// The rate in baud that an FT232's baud divisor (request 0x03: wValue, and
// wIndex whose bit 0 is the fraction's third bit) sets: 3 MBd divided by
// the divisor, rounded.
std::uint32_t ft232_baud(unsigned value, unsigned index);

// A serial line's coding, as the board's chip is set.
struct Coding {
    std::uint32_t baud = 9600;
    int bits = 8;
    char parity = 'n';      // n o e m s
    std::string stop = "1"; // 1 1.5 2
};

// The state of one device's chip.
struct ChipState {
    bool dtr = false;
    bool rts = false;
    Coding coding;
};

// Every device's state, by its "bus:address".
using Devices = std::map<std::string, ChipState>;

// The coding line of `coding`: "coding 115200 8 n 1".
std::string coding_line(const Coding& coding);

// The event lines (each without its newline) that `request` makes, the
// state of its device in `devices` updated.
std::vector<std::string> events_for(Devices& devices, const Request& request);

} // namespace usbwatch
