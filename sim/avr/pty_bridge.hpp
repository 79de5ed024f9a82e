// The bridge between the emulated chip's USART0 and a pseudo-terminal whose
// slave is linked at a given path, as /dev/ttyACM0 is for a real board. The
// bytes pass through the board's USB chip (usb_chip.hpp) on their way.
//
// Principles:
//  - The pty is raw from the master side before anyone can open the link, so
//    the slave neither echoes nor holds bytes back.
//  - Opens and closes of the slave are seen through inotify (IN_OPEN,
//    IN_CLOSE_*), one event each, so the bridge counts its openers: the host
//    opening the port is what starts the board. The USB chip says whether a
//    first opener raises DTR, and asks for the resets; while one waits, the
//    bytes for the USART wait too.
//  - The watch alone says whether the host has the port open. The master's
//    hang-up (POLLHUP, EIO) tells only that the slave had no opener when
//    poll looked, and a quick close and open again makes it stale: the
//    kernel puts a close on the watch before it hangs the master up, so a
//    hang-up only sends the bridge to read the watch.
//  - Bytes for the USART wait in a queue and go into it only while it has
//    room: between an XON and the next XOFF of its flow-control IRQs.
//  - Bytes for the host go to the master as they come; when no host has the
//    port open they are dropped.
#pragma once

#include <cstdint>
#include <span>

#include <poll.h>

namespace avrboard {

// Whether the host has the port open.
enum class Host { Waiting, Open, Closed };
extern Host HostState;

// Bytes that crossed the bridge.
struct BridgeCounts {
    std::uint64_t bytes_in;  // handed to the USART
    std::uint64_t ready;     // "X" from the firmware
    std::uint64_t acks;      // "r" from the firmware
    std::uint64_t other_out; // any other byte from the firmware
    std::uint64_t dropped;   // for the host while no host listened
    std::uint64_t boot_out;  // from the boot loader (not counted above)
};
extern BridgeCounts Bridge;

// Creates the pty, sets it raw, watches its slave for opens and closes and
// links it at link (replacing a stale symbolic link there). Says what failed
// on stderr.
bool bridge_open(const char* link);

// Processes that have the port open now.
extern int Openers;

// True once when a reset was asked for since the last call; until the
// call, bytes for the USART wait.
bool bridge_take_reset_request();

// Asks for a reset of the chip; bytes for the USART wait until it is done.
void bridge_request_reset();

// Whether such a request waits for bridge_take_reset_request.
bool bridge_reset_waiting();

// The chip has been reset: its USART is off and empty, so the room it had
// is gone; bytes for it wait for its next XON.
void bridge_after_reset();

// Queues byte for the USART and hands it over as far as there is room.
void bridge_to_usart(std::uint8_t byte);

// Queues bytes for the host and writes them to the master as far as it
// takes them.
void bridge_to_host(std::span<const std::uint8_t> bytes);

// Removes the link and closes the pty.
void bridge_close();

// Connects the bridge to the loaded chip's USART0: its output, its XON/XOFF
// IRQs, and turns off libsimavr's own console printing and polling sleep.
void bridge_attach_uart();

// Fills fds with what the bridge waits for (at most 2 entries); returns how many.
int bridge_poll_fds(pollfd* fds);

// Handles the events that poll found on the entries bridge_poll_fds gave.
void bridge_handle(const pollfd* fds, int count);

} // namespace avrboard
