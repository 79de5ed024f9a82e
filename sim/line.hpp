// The board's end of the serial line: a pseudo-terminal whose slave is linked
// at the path where the host looks for the board.
#pragma once

#include <string>
#include <termios.h>

namespace boardsim {

struct Line {
    int master = -1;        // the board's end, non-blocking
    int slave = -1;         // the board's own hold on the slave: keeps the line up between opens
                            // and tells how much the host has not read yet
    int watch = -1;         // inotify descriptor watching the slave for the host's opens and reads
    std::string slave_path; // /dev/pts/N
    std::string link;       // the symlink to slave_path; empty once removed
};

// The modes the kernel gives a serial device that has just been plugged in
// (a USB serial port: 9600 baud, CS8, CREAD, HUPCL, CLOCAL; cooked, echo on,
// ICRNL, IXON, OPOST and ONLCR), as the host finds it.
termios fresh_line_modes();

// Creates the pty in the modes of a fresh serial device, reporting the host's
// settings (or, with `raw`, raw at 115200 baud, not reporting them), opens the slave and watches it
// (the board's own open is not seen by the watch), links it at `link`, replacing an existing
// symlink. The master is in packet mode: every read of it starts with a status byte (TIOCPKT_DATA
// before data). False, with the reason in `error` and nothing left open, on failure.
bool open_line(Line& line, const std::string& link, bool raw, std::string& error);

// Turns the report of the host's line settings on or off: while on, each
// tcsetattr on the line arrives at the master as a packet with TIOCPKT_IOCTL
// (EXTPROC set in the line's local modes). The change itself is not reported.
// False on failure.
bool report_settings(const Line& line, bool on);

// Removes the link, if it still points at this line's slave.
void unlink_line(Line& line);

// Closes everything open_line opened and removes the link; the host sees a
// hang-up, as when the board is unplugged.
void close_line(Line& line);

// Bytes written to the host that it has not read yet.
int unread_by_host(const Line& line);

// Discards what the board sent that the host has not read (a resetting board
// starts afresh); what the host sent is kept, so that the record shows it.
void flush_line(const Line& line);

} // namespace boardsim
