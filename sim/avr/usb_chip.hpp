// The board's USB serial chip (the ATmega16U2 of an Uno or a Mega, the
// FT232R or CH340 of a Nano) between the host's driver and the ATmega's
// USART0: what the host's driver set it to, and what it does with that.
//
// Told line by line through a named pipe (--usb-chip) by whatever sees the
// driver's requests (the kernel rig, a test). UsbChipLines below is the
// grammar, the one place it is written.
//
// Principles:
//  - The chip holds the ATmega's RESET through a 100 nF capacitor: only DTR
//    going from off to on makes a reset pulse. DTR going off, a repeated
//    "dtr 1", RTS (not wired on these boards), and opens and closes of the
//    port as such reset nothing.
//  - Without a pipe, on a board as sold, DTR follows the port's openers as
//    a host's driver raises it on the first open and lowers it at the last
//    close: every change from no opener to one is an edge and resets the
//    chip.
//  - DTR is off until the first dtr line; the coding is the board's own
//    (115200 8 n 1) until the first coding line; the latency is unknown
//    until a latency line.
//  - Whenever the host's coding is not the USART's (the boot loader's while
//    it runs, board_models.hpp; the firmware's 115200 8 n 1 otherwise),
//    bytes cross the wire model (usart_wire.hpp) both ways. What the host
//    wrote in one write goes out back to back; the receiver's frame-errored
//    bytes are dropped, as the firmware drops them (Optiboot would take
//    them), since libsimavr's USART has no flag for one. The USART's bytes
//    that leave within two byte times of each other go out back to back,
//    and reach the host when no more can follow, frame errors and all, as
//    the USB chip passes them on. With the USART's coding, or without a
//    pipe, every byte passes as it is.
//  - The pipe is made when it is missing and opened for reading and writing
//    without blocking: writers come and go without an end of file for it.
//  - A line it does not know is ignored; the first one is named on stderr.
#pragma once

#include "usart_wire.hpp"

#include <cstdint>
#include <span>
#include <string>

#include <poll.h>

namespace avrboard {

// The lines the chip takes, one per request of the host's driver.
inline constexpr const char* UsbChipLines =
    "  dtr 0|1 rts 0|1            the modem control lines\n"
    "  coding BAUD BITS PARITY STOP  e.g. \"coding 115200 8 n 1\": BITS 5..8,\n"
    "                             PARITY n|o|e|m|s, STOP 1|1.5|2\n"
    "  latency MS                 an FT232's latency timer\n";

// What the host's driver has told the chip so far, and what it did.
struct UsbChipState {
    bool dtr;
    bool rts;
    Coding coding;
    int latency_ms;            // -1 until a latency line came
    std::uint64_t dtr_resets;  // resets of the chip made by DTR edges
    std::uint64_t garbled_in;  // bytes from the host the USART did not take as sent
    std::uint64_t garbled_out; // bytes from the USART the chip did not take as sent
};
extern UsbChipState UsbChip;

// Whether the board has a USB chip told through a pipe (--usb-chip).
extern bool UsbChipOn;

// Whether a first opener raises DTR (a board as sold, without a pipe).
extern bool DtrOnOpen;

// A host has come to a port without openers: true when that raised DTR and
// asked for a reset.
bool usb_chip_first_opener();

// Makes the pipe at path if it is missing and opens it; says what failed on
// stderr and returns false on failure.
bool usb_chip_open(const char* path);

// Closes the pipe (it stays in place for the next run).
void usb_chip_close();

// Fills fd with what the chip waits for; returns 1, or 0 without a chip.
int usb_chip_poll_fd(pollfd* fd);

// Handles what poll found on the entry usb_chip_poll_fd gave.
void usb_chip_handle(const pollfd& fd);

// The host wrote bytes in one write: what the USART takes of them goes to
// the bridge (pty_bridge.hpp).
void usb_chip_from_host(std::span<const std::uint8_t> bytes);

// The USART has sent byte: it goes to the host at once, or with the rest of
// its burst.
void usb_chip_from_usart(std::uint8_t byte);

// Passes on the bytes the USART sent back to back under another coding than
// the host's once no more can follow them: when the chip is idle or has been
// reset, or two byte times after the last.
void usb_chip_end_burst(bool idle);

// Applies one line (without its newline) as the driver's request; false when
// it is no line the chip knows (nothing changes then).
bool usb_chip_apply(const std::string& line);

} // namespace avrboard
