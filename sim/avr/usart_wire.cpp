// The serial wire between the USB chip and USART0, bit by bit; see usart_wire.hpp.
#include "usart_wire.hpp"

#include <cstdlib>
#include <sstream>

namespace avrboard {

namespace {

constexpr std::int64_t PsPerSecond = 1000000000000;

// Whether coding has a parity bit.
bool has_parity(const Coding& coding) {
    return coding.parity != 'n';
}

// The parity bit that coding adds to data (its data bits only).
int parity_bit(const Coding& coding, unsigned data) {
    int ones = 0;
    for (int i = 0; i < coding.bits; i++) {
        ones += static_cast<int>((data >> i) & 1u);
    }
    switch (coding.parity) {
    case 'e':
        return ones & 1;
    case 'o':
        return (ones & 1) ^ 1;
    case 'm':
        return 1;
    default:
        return 0;
    }
}

// The sender's side: its bytes as levels of the wire over time.
struct Wire {
    std::span<const std::uint8_t> bytes;
    Coding coding;
    std::int64_t bit_ps;   // a whole bit
    std::int64_t frame_ps; // a whole frame, stop bits included
    int frame_bits;        // start, data and parity bits: those before the stop bits
};

// The sender's wire for bytes.
Wire wire_of(std::span<const std::uint8_t> bytes, const Coding& coding) {
    Wire wire{bytes, coding, 2 * coding.half_bit_ps, 0,
              1 + coding.bits + (has_parity(coding) ? 1 : 0)};
    wire.frame_ps = wire.frame_bits * wire.bit_ps + coding.stop_halves * coding.half_bit_ps;
    return wire;
}

// The level of the wire at time t (1 high, 0 low); at an edge, the level after it.
int level_at(const Wire& wire, std::int64_t t) {
    if (t < 0) {
        return 1;
    }
    std::int64_t frame = t / wire.frame_ps;
    if (frame >= static_cast<std::int64_t>(wire.bytes.size())) {
        return 1;
    }
    auto bit = static_cast<int>((t - frame * wire.frame_ps) / wire.bit_ps);
    unsigned data = wire.bytes[static_cast<std::size_t>(frame)];
    if (bit == 0) {
        return 0;
    }
    if (bit <= wire.coding.bits) {
        return static_cast<int>((data >> (bit - 1)) & 1u);
    }
    if (has_parity(wire.coding) && bit == wire.coding.bits + 1) {
        return parity_bit(wire.coding, data);
    }
    return 1;
}

// The first falling edge of the wire after time after; -1 when none comes.
// Edges lie only where a bit begins.
std::int64_t next_falling_edge(const Wire& wire, std::int64_t after) {
    auto frames = static_cast<std::int64_t>(wire.bytes.size());
    std::int64_t frame = after < 0 ? 0 : after / wire.frame_ps;
    for (; frame < frames; frame++) {
        std::int64_t start = frame * wire.frame_ps;
        for (int bit = 0; bit < wire.frame_bits; bit++) {
            std::int64_t edge = start + bit * wire.bit_ps;
            if (edge > after && level_at(wire, edge - 1) == 1 && level_at(wire, edge) == 0) {
                return edge;
            }
        }
    }
    return -1;
}

} // namespace

Coding coding_at(std::uint32_t baud, int bits, char parity, int stop_halves) {
    std::int64_t half = (PsPerSecond + baud) / (2 * static_cast<std::int64_t>(baud));
    return Coding{baud, half, bits, parity, stop_halves};
}

Coding usart_coding(std::uint32_t baud, std::uint16_t ubrr, bool double_speed) {
    // A bit lasts (UBRR + 1) * 8 cycles of 62.5 ns at double speed, twice
    // that otherwise; half of it a whole number of picoseconds.
    std::int64_t half = (std::int64_t{ubrr} + 1) * (double_speed ? 8 : 16) * 62500 / 2;
    return Coding{baud, half, 8, 'n', 2};
}

Coding board_coding() {
    return usart_coding(115200, 16, true);
}

bool same_coding(const Coding& a, const Coding& b) {
    return a.baud == b.baud && a.bits == b.bits && a.parity == b.parity &&
           a.stop_halves == b.stop_halves;
}

std::string coding_text(const Coding& coding) {
    const char* stop = coding.stop_halves == 3 ? "1.5" : coding.stop_halves == 4 ? "2" : "1";
    return std::to_string(coding.baud) + " " + std::to_string(coding.bits) + " " +
           std::string(1, coding.parity) + " " + stop;
}

bool parse_coding(const std::string& text, Coding& coding) {
    std::istringstream in(text);
    std::string baud, bits, parity, stop, extra;
    if (!(in >> baud >> bits >> parity >> stop) || (in >> extra)) {
        return false;
    }
    if (baud.empty() || baud.size() > 8 ||
        baud.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    long rate = std::strtol(baud.c_str(), nullptr, 10);
    if (rate <= 0) {
        return false;
    }
    if (bits.size() != 1 || bits[0] < '5' || bits[0] > '8') {
        return false;
    }
    if (parity.size() != 1 || std::string("noems").find(parity[0]) == std::string::npos) {
        return false;
    }
    int halves = stop == "1" ? 2 : stop == "1.5" ? 3 : stop == "2" ? 4 : 0;
    if (halves == 0) {
        return false;
    }
    coding = coding_at(static_cast<std::uint32_t>(rate), bits[0] - '0', parity[0], halves);
    return true;
}

std::vector<Received> wire_transfer(std::span<const std::uint8_t> sent, const Coding& from,
                                    const Coding& to) {
    Wire wire = wire_of(sent, from);
    std::vector<Received> received;
    std::int64_t bit = 2 * to.half_bit_ps;
    std::int64_t after = -1;
    for (;;) {
        std::int64_t edge = next_falling_edge(wire, after);
        if (edge < 0) {
            return received;
        }
        // The middle of bit n of the receiver's frame that starts at edge.
        auto middle = [&](int n) { return edge + to.half_bit_ps + n * bit; };
        if (level_at(wire, middle(0)) != 0) {
            after = middle(0); // a false start
            continue;
        }
        unsigned data = 0;
        for (int i = 0; i < to.bits; i++) {
            data |= static_cast<unsigned>(level_at(wire, middle(1 + i))) << i;
        }
        int next = 1 + to.bits;
        bool parity_error = false;
        if (has_parity(to)) {
            parity_error = level_at(wire, middle(next)) != parity_bit(to, data);
            next++;
        }
        bool frame_error = level_at(wire, middle(next)) == 0;
        received.push_back(Received{static_cast<std::uint8_t>(data), frame_error, parity_error});
        after = middle(next);
    }
}

std::size_t wire_garbled(std::span<const std::uint8_t> sent,
                         const std::vector<Received>& received) {
    std::size_t count = 0;
    std::size_t longest = sent.size() > received.size() ? sent.size() : received.size();
    for (std::size_t i = 0; i < longest; i++) {
        if (i >= sent.size() || i >= received.size() || received[i].byte != sent[i] ||
            received[i].frame_error || received[i].parity_error) {
            count++;
        }
    }
    return count;
}

} // namespace avrboard
