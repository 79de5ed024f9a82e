// The emulated board's USB serial line: a pseudo-terminal whose slave is
// linked at a given path, as /dev/ttyACM0 is for a real board, bridged to the
// chip's USART0.
//
// Principles:
//  - The pty is raw from the master side before anyone can open the link, so
//    the slave neither echoes nor holds bytes back.
//  - Opens of the slave are seen through inotify (IN_OPEN): the host opening
//    the port is what starts the board, as a real board resets on open.
//  - Bytes from the host wait in a queue and go into the USART only while it
//    has room: between an XON and the next XOFF of its flow-control IRQs.
//  - Bytes from the firmware go to the master as they leave the USART; when
//    no host has the port open they are dropped.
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
};
extern LineCounts Line;

// Creates the pty, sets it raw, watches its slave for opens and links it at
// link (replacing a stale symbolic link there); says what failed on stderr.
bool line_open(const char* link);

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
