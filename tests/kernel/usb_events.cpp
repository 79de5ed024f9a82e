// usbmon's lines as the board's USB chip events; see usb_events.hpp.
#include "usb_events.hpp"

#include <charconv>
#include <cstdio>

namespace usbwatch {

namespace {

// Standard request types of the two drivers' requests.
constexpr unsigned cdc_class_out = 0x21;
constexpr unsigned vendor_out = 0x40;

// The words of `line`, split at spaces.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        std::size_t start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos) {
            break;
        }
        std::size_t end = line.find(' ', start);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

// `word` read as a hexadecimal number; nothing when it is not one.
std::optional<unsigned> hex(std::string_view word) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
    if (word.empty() || error != std::errc() || end != word.data() + word.size()) {
        return std::nullopt;
    }
    return value;
}

// Hex digit pairs of the data words (as "00c20100") appended to `data`;
// false when a word is not whole pairs of hex digits.
bool append_bytes(std::string_view word, std::vector<std::uint8_t>& data) {
    if (word.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); i += 2) {
        std::optional<unsigned> byte = hex(word.substr(i, 2));
        if (!byte) {
            return false;
        }
        data.push_back(static_cast<std::uint8_t>(*byte));
    }
    return true;
}

// The dtr line of `chip`.
std::string lines_line(const ChipState& chip) {
    return std::string("dtr ") + (chip.dtr ? "1" : "0") + " rts " + (chip.rts ? "1" : "0");
}

// A hex number in at least four digits, as usbmon writes wValue.
std::string hex4(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

// cdc_acm's SET_LINE_CODING data: rate (u32, little-endian), stop bits,
// parity, data bits; nothing when they are not seven or name no coding the
// chip's USART can have.
std::optional<Coding> acm_coding(const std::vector<std::uint8_t>& data) {
    if (data.size() != 7) {
        return std::nullopt;
    }
    static const char* const stops[] = {"1", "1.5", "2"};
    static const char parities[] = {'n', 'o', 'e', 'm', 's'};
    if (data[4] > 2 || data[5] > 4 || data[6] < 5 || data[6] > 8) {
        return std::nullopt;
    }
    Coding c;
    c.baud = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
             static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    c.stop = stops[data[4]];
    c.parity = parities[data[5]];
    c.bits = data[6];
    return c;
}

// The FT232's data format (request 0x04's wValue: data bits in bits 0-7,
// parity in 8-10, stop bits in 11-13) applied to `coding`; false when it
// names none the board's USART can have.
bool ftdi_format(unsigned value, Coding& coding) {
    static const char parities[] = {'n', 'o', 'e', 'm', 's'};
    static const char* const stops[] = {"1", "1.5", "2"};
    unsigned bits = value & 0xff, parity = (value >> 8) & 7, stop = (value >> 11) & 7;
    if (bits < 5 || bits > 8 || parity > 4 || stop > 2) {
        return false;
    }
    coding.bits = static_cast<int>(bits);
    coding.parity = parities[parity];
    coding.stop = stops[stop];
    return true;
}

// The "raw" line of a request this code does not turn into an event.
std::string raw_line(const Request& r) {
    char text[64];
    std::snprintf(text, sizeof text, "raw %s %02x %02x %04x %04x %04x", r.device.c_str(),
                  r.request_type, r.request, r.value, r.index, r.length);
    return text;
}

} // namespace

std::optional<Request> parse_usbmon_line(std::string_view line) {
    // URB tag, time stamp, event type, address, setup tag, then bmRequestType
    // bRequest wValue wIndex wLength, data length, data tag and data words.
    std::vector<std::string_view> w = words(line);
    if (w.size() < 10 || w[2] != "S" || w[3].substr(0, 3) != "Co:" || w[4] != "s") {
        return std::nullopt;
    }
    // Co:BUS:ADDRESS:ENDPOINT
    std::string_view address = w[3].substr(3);
    std::size_t last = address.rfind(':');
    if (last == std::string_view::npos) {
        return std::nullopt;
    }
    Request r;
    r.device = std::string(address.substr(0, last));
    std::optional<unsigned> fields[5] = {hex(w[5]), hex(w[6]), hex(w[7]), hex(w[8]), hex(w[9])};
    for (auto& f : fields) {
        if (!f) {
            return std::nullopt;
        }
    }
    r.request_type = *fields[0];
    r.request = *fields[1];
    r.value = *fields[2];
    r.index = *fields[3];
    r.length = *fields[4];
    if (w.size() >= 12 && w[11] == "=") {
        for (std::size_t i = 12; i < w.size(); ++i) {
            if (!append_bytes(w[i], r.data)) {
                return std::nullopt;
            }
        }
    }
    return r;
}

std::uint32_t ft232_baud(unsigned value, unsigned index) {
    // The divisor in eighths: 14 bits whole, a 3-bit code for the fraction
    // (wValue bits 14 and 15, wIndex bit 0).
    static const unsigned eighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    unsigned whole = value & 0x3fff;
    unsigned fraction = eighths[((value >> 14) & 3) | ((index & 1) << 2)];
    // The chip's own cases: 0 is 3 MBd (a divisor of 1), 1 is 2 MBd (1.5).
    if (whole == 0 && fraction == 0) {
        whole = 1;
    } else if (whole == 1 && fraction == 0) {
        fraction = 4;
    }
    unsigned divisor8 = 8 * whole + fraction;
    return (24000000u + divisor8 / 2) / divisor8;
}

std::string coding_line(const Coding& coding) {
    return "coding " + std::to_string(coding.baud) + " " + std::to_string(coding.bits) + " " +
           std::string(1, coding.parity) + " " + coding.stop;
}

std::vector<std::string> events_for(Devices& devices, const Request& r) {
    bool acm = r.request_type == cdc_class_out && (r.request == 0x20 || r.request == 0x22);
    bool ftdi = r.request_type == vendor_out &&
                (r.request == 0x01 || r.request == 0x02 || r.request == 0x03 || r.request == 0x04 ||
                 r.request == 0x09);
    if (!acm && !ftdi) {
        return {};
    }
    std::vector<std::string> out;
    auto [at, fresh] = devices.try_emplace(r.device);
    ChipState& chip = at->second;
    if (fresh) {
        out.push_back(lines_line(chip));
    }
    if (acm && r.request == 0x22) {
        chip.dtr = (r.value & 1) != 0;
        chip.rts = (r.value & 2) != 0;
        out.push_back(lines_line(chip));
    } else if (acm) {
        std::optional<Coding> coding = acm_coding(r.data);
        if (!coding) {
            out.push_back(raw_line(r));
            return out;
        }
        chip.coding = *coding;
        out.push_back(coding_line(chip.coding));
    } else if (r.request == 0x01) {
        // Bits 8 and 9 say which of DTR and RTS the request sets.
        if ((r.value & 0x100) != 0) {
            chip.dtr = (r.value & 1) != 0;
        }
        if ((r.value & 0x200) != 0) {
            chip.rts = (r.value & 2) != 0;
        }
        out.push_back(lines_line(chip));
    } else if (r.request == 0x02) {
        out.push_back("flow " + hex4(r.value) + " " + hex4(r.index));
    } else if (r.request == 0x03) {
        chip.coding.baud = ft232_baud(r.value, r.index);
        out.push_back(coding_line(chip.coding));
    } else if (r.request == 0x04) {
        if (!ftdi_format(r.value, chip.coding)) {
            out.push_back(raw_line(r));
            return out;
        }
        out.push_back(coding_line(chip.coding));
    } else {
        out.push_back("latency " + std::to_string(r.value & 0xff));
    }
    return out;
}

} // namespace usbwatch
