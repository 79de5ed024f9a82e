// The emulated board's USB serial line: a pseudo-terminal whose slave is
// linked at a given path, as /dev/ttyACM0 is for a real board, bridged to the
// chip's USART0.
//
// Principles:
//  - The pty is raw from the master side before anyone can open the link, so
//    the slave neither echoes nor holds bytes back.
//  - Opens and closes of the slave are seen through inotify (IN_OPEN,
//    IN_CLOSE_*), one event each, so the line counts its openers: the host
//    opening the port is what starts the board. With reset on open, as DTR
//    resets an Uno, every change from no opener to one asks for a reset of
//    the chip; what the opener writes waits until the reset has been done.
//    With a USB chip (usb_chip.hpp) its DTR edges ask for the resets
//    instead, and opens and closes only say whether a host listens.
//  - The watch alone says whether the host has the port open. The master's
//    hang-up (POLLHUP, EIO) tells only that the slave had no opener when
//    poll looked, and a quick close and open again makes it stale: the
//    kernel puts a close on the watch before it hangs the master up, so a
//    hang-up only sends the line to read the watch.
//  - Bytes from the host wait in a queue and go into the USART only while it
//    has room: between an XON and the next XOFF of its flow-control IRQs.
//  - Bytes from the firmware go to the master as they leave the USART; when
//    no host has the port open they are dropped.
//  - With a USB chip whose coding is not the board's, bytes cross the wire
//    model (usart_wire.hpp) both ways. What the host wrote in one write goes
//    out back to back; the receiver's frame-errored bytes are dropped, as
//    the firmware drops them (Optiboot would take them). The USART's bytes
//    that leave within two byte times of each other go out back to back,
//    and reach the host when no more can follow, frame errors and all, as
//    the USB chip passes them on.
#pragma once

#include <cstdint>

#include <poll.h>

namespace avrboard {

// Whether the host has the port open.
enum class Host { Waiting, Open, Closed };
extern Host HostState;

// Bytes that passed the line.
struct LineCounts {
    std::uint64_t bytes_in;  // from the host into the USART
    std::uint64_t ready;     // "X" from the firmware
    std::uint64_t acks;      // "r" from the firmware
    std::uint64_t other_out; // any other byte from the firmware
    std::uint64_t dropped;   // from the firmware while no host listened
    std::uint64_t boot_out;  // from the boot loader (not counted above)
    std::uint64_t garbled_in;  // from the host, not taken as sent (see usart_wire.hpp)
    std::uint64_t garbled_out; // from the USART, not taken as sent by the USB chip
};
extern LineCounts Line;

// Creates the pty, sets it raw, watches its slave for opens and closes and
// links it at link (replacing a stale symbolic link there); with
// reset_on_open, each first opener asks for a reset. Says what failed on
// stderr.
bool line_open(const char* link, bool reset_on_open = false);

// Processes that have the port open now.
extern int Openers;

// True once when an opener has come to a line without openers (reset on
// open), or DTR has gone on (a USB chip), since the last call; until the
// call, the host's bytes wait.
bool line_take_reset_request();

// DTR has gone on: asks for a reset; the host's bytes wait until it is done.
void line_request_reset();

// The host's coding is about to change: bytes that went out under the old
// one are finished first.
void line_coding_changing();

// Passes on the bytes the USART sent back to back under another coding than
// the host's once no more can follow them: when the chip is idle, or two
// byte times after the last.
void line_end_burst(bool idle);

// Whether such a request waits for line_take_reset_request.
bool line_reset_waiting();

// The chip has been reset: its USART is off and empty, so the room it had
// is gone; the host's bytes wait for its next XON.
void line_after_reset();

// Removes the link and closes the pty.
void line_close();

// Connects the line to the loaded chip's USART0: its output, its XON/XOFF
// IRQs, and turns off libsimavr's own console printing and polling sleep.
void line_attach_uart();

// Fills fds with what the line waits for (at most 2 entries); returns how many.
int line_poll_fds(pollfd* fds);

// Handles the events that poll found on the entries line_poll_fds gave.
void line_handle(const pollfd* fds, int count);

} // namespace avrboard
