// usbwatch MONITOR OUT: runs in the test guest and reads usbmon's text lines
// (MONITOR, /sys/kernel/debug/usb/usbmon/0u: every bus), and writes, for each
// control request that a USB serial driver (cdc_acm, ftdi_sio) sent to its
// device, the board's USB chip event it makes (usb_events.hpp) as one line
// on OUT (/dev/ttyS3, a serial port whose other end is the test). Once it
// reads the monitor it writes "# usbwatch ready" there. A class request to an
// interface or a vendor request that makes no event goes on stderr.
#include "raw_line.hpp"
#include "usb_events.hpp"

#include "posix/write_all.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace usbwatch {

int Monitor = -1, Out = -1;

// Writes all of `text` to Out; false when it cannot.
bool write_all(const std::string& text) {
    return posix::write_all(Out, text.data(), text.size());
}

// Turns one usbmon line into its event lines on Out; false when Out fails.
bool take(Devices& devices, const std::string& line) {
    std::optional<Request> request = parse_usbmon_line(line);
    if (!request) {
        return true;
    }
    std::vector<std::string> events = events_for(devices, *request);
    if (events.empty() && (request->request_type == 0x21 || request->request_type == 0x40)) {
        std::fprintf(stderr, "usbwatch: not an event: %s\n", line.c_str());
    }
    for (const std::string& e : events) {
        if (!write_all(e + "\n")) {
            return false;
        }
    }
    return true;
}

} // namespace usbwatch

int main(int argc, char** argv) {
    using namespace usbwatch;
    if (argc != 3) {
        std::fprintf(stderr, "usage: usbwatch MONITOR OUT\n");
        return 2;
    }
    do {
        Monitor = open(argv[1], O_RDONLY | O_CLOEXEC);
    } while (Monitor < 0 && errno == EINTR);
    if (Monitor < 0) {
        std::fprintf(stderr, "usbwatch: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    do {
        Out = open(argv[2], O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (Out < 0 && errno == EINTR);
    if (Out < 0 || !guestline::make_raw(Out) || !write_all("# usbwatch ready\n")) {
        std::fprintf(stderr, "usbwatch: %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    Devices devices;
    std::string pending;
    char buffer[8192];
    for (;;) {
        // usbmon's read sleeps until the next event comes.
        ssize_t n = read(Monitor, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            std::fprintf(stderr, "usbwatch: %s: %s\n", argv[1],
                         n == 0 ? "end of file" : std::strerror(errno));
            return 1;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!take(devices, line)) {
                std::fprintf(stderr, "usbwatch: %s: %s\n", argv[2], std::strerror(errno));
                return 1;
            }
        }
    }
}
