// The board's end of the serial line: a pseudo-terminal whose slave is linked
// at the path where the host looks for the board.
#pragma once

#include <string>

namespace boardsim {

struct Line {
    int master = -1;        // the board's end, non-blocking
    int slave = -1;         // the board's own hold on the slave: keeps the line up between opens
                            // and tells how much the host has not read yet
    int watch = -1;         // inotify descriptor watching the slave for the host's opens and reads
    std::string slave_path; // /dev/pts/N
    std::string link;       // the symlink to slave_path; empty once removed
};

// Creates the pty, sets it raw at 115200 baud, opens the slave and watches it
// (the board's own open is not seen by the watch), links it at `link`,
// replacing an existing symlink. False, with the reason in `error` and nothing
// left open, on failure.
bool open_line(Line& line, const std::string& link, std::string& error);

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
