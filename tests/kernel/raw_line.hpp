// The guest's own programs (the relay, usbwatch) talk to the outside over
// serial ports that must pass every byte as it is.
#pragma once

#include <termios.h>

namespace guestline {

// Sets `fd` raw at 115200 baud; false on failure.
inline bool make_raw(int fd) {
    termios modes{};
    if (tcgetattr(fd, &modes) != 0) {
        return false;
    }
    cfmakeraw(&modes);
    cfsetispeed(&modes, B115200);
    cfsetospeed(&modes, B115200);
    return tcsetattr(fd, TCSANOW, &modes) == 0;
}

} // namespace guestline
