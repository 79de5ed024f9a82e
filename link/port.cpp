// The controller link; see port.hpp for the protocol and its principles.
#include "link/port.hpp"

#include "console/screen.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#ifndef COMMANDS_HOST_PORT
#define COMMANDS_HOST_PORT "/dev/ttyACM0"
#endif

namespace serial {

std::int32_t fd = -1;
termios TermOpt{};

namespace {

// The board's device, fixed when the program is built.
constexpr const char PortPath[] = COMMANDS_HOST_PORT;

// How long the wait for the ready byte sleeps between two tries to open a
// port that is missing or gone.
constexpr int ReopenMilliseconds = 500;

// Set by readport when the port can no longer deliver a byte: end of file, or
// a read error other than "nothing there yet".
bool LineGone = false;

// What a wait for input found.
enum class Input { Byte, Nothing, Gone };

// Opens the device; -1 when it is not there.
int open_device() {
    int d;
    do {
        d = open(PortPath, O_RDWR | O_NOCTTY | O_NONBLOCK);
    } while (d < 0 && errno == EINTR);
    return d;
}

// Sets the line to 115200 8N1, raw, no flow control and applies it,
// reporting each failing step.
void configure() {
    if (tcgetattr(fd, &TermOpt) < 0) {
        console::ErrorText("init_serialport: Couldn't get term attributes");
    }
    cfsetispeed(&TermOpt, B115200);
    cfsetospeed(&TermOpt, B115200);

    TermOpt.c_cflag &= ~static_cast<tcflag_t>(PARENB);
    TermOpt.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    TermOpt.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    TermOpt.c_cflag |= CS8;
    TermOpt.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    TermOpt.c_cflag |= CREAD | CLOCAL;

    TermOpt.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    TermOpt.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    TermOpt.c_oflag &= ~static_cast<tcflag_t>(OPOST);

    TermOpt.c_cc[VMIN] = 0;
    TermOpt.c_cc[VTIME] = 20;

    if (tcsetattr(fd, TCSANOW, &TermOpt) < 0) {
        console::ErrorText("init_serialport: Couldn't set term attributes");
    }
}

// Sleeps until the port has input or has gone, then reads one byte of it.
// A NUL byte cannot be told from no byte; both are dropped alike.
Input await_byte(unsigned char* byte) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, -1);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        return Input::Gone;
    }
    LineGone = false;
    unsigned char b = readport();
    if (LineGone) {
        return Input::Gone;
    }
    if (b != 0) {
        *byte = b;
        return Input::Byte;
    }
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return Input::Gone;
    }
    return Input::Nothing;
}

// Waits a while, then tries once more to open and configure a port that is
// missing or gone; an open that fails again is not reported.
void reopen() {
    poll(nullptr, 0, ReopenMilliseconds);
    fd = open_device();
    if (fd >= 0) {
        configure();
    }
}

// Closes a port that has gone: the wait for the ready byte then looks for the
// board anew, and later step commands fail at once.
void drop_port() {
    close(fd); // not retried: after EINTR the descriptor is already closed
    fd = -1;
}

} // namespace

unsigned char StepCode(std::int32_t chunk, Direction direction) {
    unsigned char counterclockwise;
    switch (chunk) {
    case 10:
        counterclockwise = 13;
        break;
    case 100:
        counterclockwise = 15;
        break;
    case 1000:
        counterclockwise = 17;
        break;
    case 1200:
        counterclockwise = 19;
        break;
    case 10000:
        counterclockwise = 21;
        break;
    case 1:
        counterclockwise = 23;
        break;
    default:
        return 0;
    }
    return direction == Direction::Clockwise ? static_cast<unsigned char>(counterclockwise + 1)
                                             : counterclockwise;
}

void openport() {
    fd = open_device();
    if (fd == -1) {
        console::ErrorText("init_serialport: Unable to open port ");
    }
    configure();
}

unsigned char readport() {
    unsigned char b = 0;
    ssize_t n;
    do {
        n = read(fd, &b, 1);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        return b;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        LineGone = true;
    }
    return 0;
}

void waitport() {
    for (;;) {
        if (fd < 0) {
            reopen();
            continue;
        }
        unsigned char b = 0;
        switch (await_byte(&b)) {
        case Input::Byte:
            if (b == ReadyByte) {
                return;
            }
            break;
        case Input::Gone:
            drop_port();
            break;
        case Input::Nothing:
            break;
        }
    }
}

void sendport(unsigned char code) {
    ssize_t n;
    do {
        n = write(fd, &code, 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        console::ErrorText("write() of value failed!\r");
        return;
    }
    for (;;) {
        unsigned char b = 0;
        switch (await_byte(&b)) {
        case Input::Byte:
            if (b == AckByte) {
                return;
            }
            break;
        case Input::Gone:
            // Let go of the dead line at once: while a descriptor stays open
            // the kernel gives a board plugged back the next name (ttyACM1).
            drop_port();
            console::ErrorText("Lost connection to the controller board");
            return;
        case Input::Nothing:
            break;
        }
    }
}

} // namespace serial
