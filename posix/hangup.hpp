// Whether a line has hung up: the one test that the controller link and the
// keyboard share, for the board's serial port and for standard input.
#pragma once

#include "posix/retry.hpp"

#include <poll.h>

namespace posix {

// True when descriptor `d` has hung up (a serial line unplugged, the other
// side of a pseudo-terminal closed, a terminal window closed), has failed, or
// is no open descriptor; looks without waiting. Bytes still queued on it are
// left alone.
inline bool hung_up(int d) {
    pollfd p{d, POLLIN, 0};
    int r = retry([&] { return poll(&p, 1, 0); });
    return r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

} // namespace posix
