// The controller link: the board's serial port and the byte protocol spoken
// with it. The bytes on the wire, and which side sends which, are written
// once in protocol/protocol.hpp.
//
// Principles:
//  - The port is opened once, non-blocking, raw, 115200 8N1, no flow control.
//  - One program at a time: right after the open the port is locked with
//    flock() and made exclusive (TIOCEXCL). A port that another program holds
//    (a live UUCP lock file LCK..<device name>, seen before the open; EBUSY on
//    the open; its flock) is left untouched, reported once as in use and
//    tried again about twice a second, as a missing one is.
//  - The waits sleep in poll() until the port has input: no time limit, no
//    spinning, and each returns right after its byte.
//  - A board that has not sent its ready byte 2.5 s after its port was taken
//    is reset with a pulse on DTR and RTS, as the board tools reset it, and
//    again at a slowing pace while it stays silent: a board resets on the
//    DTR edge of an open only if DTR was off before it. On the usual path,
//    a board that resets on the open, nothing changes.
//  - Lines whose driver can (ftdi_sio) are asked for low latency, so that
//    each acknowledge byte leaves the USB chip at once.
//  - Failures show on the error row; nothing is handed back to the caller.
//  - A board that is missing at start-up, or goes away before it is ready,
//    is looked for again about twice a second; one that goes away later ends
//    the wait with a message instead of a hang.
//  - A line that has gone is closed at once, so that the device's name is
//    free for the board to come back under; at most one descriptor is ever
//    held on the line.
#pragma once

#include <cstdint>

namespace serial {

// The port's descriptor (-1 while no port is open).
extern std::int32_t fd;

enum class Direction { Counterclockwise, Clockwise };

// The step command that moves `chunk` steps in `direction`, from the step
// command table; 0 for a chunk that is not in it.
unsigned char StepCode(std::int64_t chunk, Direction direction);

// Opens, locks and configures the port, reporting each failing step on the
// error row, or that another program holds the port.
void openport();

// One byte from the port, or 0 when nothing could be read.
unsigned char readport();

// Waits until the board sends its ready byte, dropping every other byte.
void waitport();

// Writes one step command and waits for its acknowledge byte. A failed write
// is reported and not repeated; the port is let go only when it has hung up.
void sendport(unsigned char code);

// Looks, without waiting, whether the line has hung up while nothing waited
// on it (the board unplugged while the menu waits for a key); if so lets go of
// it at once and says so on the error row. Queued bytes are left alone.
void watchport();

} // namespace serial
