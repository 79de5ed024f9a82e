// The serial wire between the board's USB chip and the ATmega's USART0,
// bit by bit: what a receiver makes of bytes that a sender with another rate
// or framing put on the wire.
//
// Principles:
//  - The sender puts its bytes on the wire back to back, each a frame of a
//    start bit (low), its data bits LSB first, its parity bit if it has one
//    and its stop bits (high; 1, 1.5 or 2), at its own rate; before and after
//    them the line is idle (high).
//  - The receiver waits for a falling edge, samples the middle of the start
//    bit (high there: a false start, it waits for the next edge), then the
//    middle of each of its own data bits, its parity bit and its first stop
//    bit, at its own rate. A stop bit sampled low is a frame error; a parity
//    bit that does not match is a parity error. Either way the byte is taken.
//    After the stop bit's sample it waits for the next falling edge: every
//    frame resynchronises on its own start bit.
//  - So a receiver whose rate differs from the sender's takes every byte
//    intact while its sample of the stop bit stays inside that bit: up to
//    half a bit over the 9.5 bits of an 8N1 frame, about 5 %, one rate
//    against the other. A real receiver, which detects the start edge on a
//    sample clock 8 or 16 times the bit rate and votes over three samples,
//    tolerates somewhat less; the AVR's data sheet advises keeping the two
//    within about 2 %.
//  - Times are whole picoseconds, half a bit of each side a whole number of
//    them: equal rates meet exactly, and a sample that falls on an edge
//    takes the level after it.
//  - Pure functions: no state outside their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace avrboard {

// The framing and rate of one side of a serial line.
struct Coding {
    std::uint32_t baud;       // the rate as named ("115200")
    std::int64_t half_bit_ps; // half a bit time: the rate really on the wire
    int bits;                 // data bits, 5 to 8
    char parity;              // n(one), o(dd), e(ven), m(ark), s(pace)
    int stop_halves;          // stop bits in half bits: 2, 3 (1.5) or 4
};

// The coding of a USB serial chip told baud, bits, parity and stop bits (in
// halves), running at exactly baud.
Coding coding_at(std::uint32_t baud, int bits, char parity, int stop_halves);

// An ATmega's USART at 16 MHz with divider ubrr, at double speed or not,
// 8N1, for the rate baud as named: really 16 MHz / (8 * (ubrr + 1)) at
// double speed, half that otherwise.
Coding usart_coding(std::uint32_t baud, std::uint16_t ubrr, bool double_speed);

// The firmware's USART0: 115200 8N1 as named, at double speed with divider
// 16, really 16 MHz / (8 * 17) = 117647 baud (8.5 us a bit).
Coding board_coding();

// Whether a and b name the same coding (rate as named, bits, parity, stop).
bool same_coding(const Coding& a, const Coding& b);

// The coding as "115200 8 n 1" (stop bits "1", "1.5" or "2").
std::string coding_text(const Coding& coding);

// Parses "BAUD BITS PARITY STOP" as coding_text writes it into coding (at
// exactly BAUD); false, coding unchanged, when text is not such a line.
bool parse_coding(const std::string& text, Coding& coding);

// A byte as a receiver took it.
struct Received {
    std::uint8_t byte;
    bool frame_error;  // its stop bit was sampled low
    bool parity_error; // its parity bit did not match (receivers with parity)
};

// What a receiver with coding to takes from sent, put on an idle wire back
// to back by a sender with coding from; the wire is idle after them.
std::vector<Received> wire_transfer(std::span<const std::uint8_t> sent, const Coding& from,
                                    const Coding& to);

// Of sent and what was received of it, the bytes that did not come through
// intact, position by position: a different byte, a frame or parity error,
// a missing byte or an extra one.
std::size_t wire_garbled(std::span<const std::uint8_t> sent, const std::vector<Received>& received);

} // namespace avrboard
