// The Uno's USB serial chip (an ATmega16U2, or the FT232R of a Nano) as the
// host's driver set it up, told line by line through a named pipe by
// whatever sees the driver's requests (the kernel rig, a test):
//   dtr <0|1> rts <0|1>      the modem control lines
//   coding BAUD BITS PARITY STOP   e.g. "coding 115200 8 n 1"
//   latency MS               an FT232's latency timer
//
// Principles:
//  - The chip holds the ATmega328P's RESET through a 100 nF capacitor: only
//    DTR going from off to on makes a reset pulse. DTR going off, a repeated
//    "dtr 1", RTS (not wired on an Uno), and opens and closes of the port as
//    such reset nothing.
//  - DTR is off until the first dtr line; the coding is the board's own
//    (115200 8 n 1) until the first coding line; the latency is unknown
//    until a latency line. The line bridge puts bytes through the wire model
//    whenever the coding is not the board's.
//  - The pipe is made when it is missing and opened for reading and writing
//    without blocking: writers come and go without an end of file for it.
//  - A line it does not know is ignored; the first one is named on stderr.
#pragma once

#include "usart_wire.hpp"

#include <cstdint>
#include <string>

#include <poll.h>

namespace avrboard {

// What the host's driver has told the chip so far.
struct UsbChipState {
    bool dtr;
    bool rts;
    Coding coding;
    int latency_ms;            // -1 until a latency line came
    std::uint64_t dtr_resets;  // resets of the chip made by DTR edges
};
extern UsbChipState UsbChip;

// Whether the board has a USB chip told through a pipe (--usb-chip).
extern bool UsbChipOn;

// Makes the pipe at path if it is missing and opens it; says what failed on
// stderr and returns false on failure.
bool usb_chip_open(const char* path);

// Closes the pipe (it stays in place for the next run).
void usb_chip_close();

// Fills fd with what the chip waits for; returns 1, or 0 without a chip.
int usb_chip_poll_fd(pollfd* fd);

// Handles what poll found on the entry usb_chip_poll_fd gave.
void usb_chip_handle(const pollfd& fd);

// Applies one line (without its newline) as the driver's request; false when
// it is no line the chip knows (nothing changes then).
bool usb_chip_apply(const std::string& line);

} // namespace avrboard
