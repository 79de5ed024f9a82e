// guest-relay GADGET DEVICE LINE: runs in the test guest and carries the bytes
// between the gadget's end of a USB serial link (GADGET, /dev/ttyGS0) and a
// serial line to the simulated board outside the guest (LINE, /dev/ttyS2).
// The board resets when the host's device (DEVICE, /dev/ttyACM0) is opened, as
// an Uno does on its port's open: the relay sees the open through inotify and
// tells the board by setting LINE's speed twice, which the board outside sees
// as the line's settings changing. Bytes from the board reach the host only
// while the host holds DEVICE open. A gadget that goes (g_serial unloaded) is
// closed at once and opened again only once its node is created anew.
#include "raw_line.hpp"

#include "sim/proc_descriptors.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

namespace relay {

std::string GadgetPath, DevicePath, LinePath;
int Gadget = -1, Line = -1, Watch = -1;
int DeviceWatch = -1;     // inotify watch on the host's device node
int HostFds = 0;          // descriptors the host holds on its device
bool RetryGadget = false; // the gadget's new node refused its open: try again

// The last part of `path`.
std::string base_name(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// Writes all of `data` to `fd`, waiting at most a second for room.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        pollfd room{fd, POLLOUT, 0};
        if (n == 0 || errno != EAGAIN || poll(&room, 1, 1000) <= 0) {
            std::fprintf(stderr, "guest-relay: %zu byte(s) dropped\n", size);
            return;
        }
    }
}

// How long to wait before the next try to open a gadget's node that exists
// but refused the open: the node comes a moment before its port can be opened.
constexpr int GadgetRetryMs = 50;

// Opens the gadget's tty, raw; a refused open is said once and tried again
// (Gadget stays -1 until then). A gadget that went is never reopened until
// its node is made anew: an open while g_serial unloads can hang the unload.
void open_gadget() {
    static bool said = false;
    do {
        Gadget = open(GadgetPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (Gadget < 0 && errno == EINTR);
    RetryGadget = Gadget < 0;
    if (Gadget < 0 && !said) {
        std::fprintf(stderr, "guest-relay: %s: %s; tried again\n", GadgetPath.c_str(),
                     std::strerror(errno));
        said = true;
    }
    if (Gadget >= 0 && !guestline::make_raw(Gadget)) {
        std::fprintf(stderr, "guest-relay: %s: %s\n", GadgetPath.c_str(), std::strerror(errno));
    }
}

// Closes the gadget's tty (not retried: after EINTR it is closed already).
void close_gadget() {
    close(Gadget);
    Gadget = -1;
    RetryGadget = false;
}

// The board resets: LINE's speed set to another value and back.
void reset_board(const char* why) {
    std::fprintf(stderr, "guest-relay: %s: the board resets\n", why);
    termios modes{};
    bool done = tcgetattr(Line, &modes) == 0;
    for (speed_t speed : {B57600, B115200}) {
        done = done && cfsetispeed(&modes, speed) == 0 && cfsetospeed(&modes, speed) == 0 &&
               tcsetattr(Line, TCSANOW, &modes) == 0;
    }
    if (!done) {
        std::fprintf(stderr, "guest-relay: %s: %s\n", LinePath.c_str(), std::strerror(errno));
    }
}

// The descriptors some process holds on the host's device now.
int holders() {
    int count = 0;
    boardsim::each_descriptor(
        [&](int, int, std::string_view target) { count += target == DevicePath ? 1 : 0; });
    return count;
}

// Watches the host's device node, which exists now; an open made before the
// watch counts too.
void watch_device() {
    DeviceWatch = inotify_add_watch(Watch, DevicePath.c_str(), IN_OPEN | IN_CLOSE);
    HostFds = DeviceWatch >= 0 ? holders() : 0;
    if (HostFds > 0) {
        reset_board("the host's device was open before its watch");
    }
}

// Takes the inotify events: nodes created and removed, opens and closes.
void read_events() {
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(Watch, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
            auto* event = reinterpret_cast<inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            std::string name = event->len > 0 ? event->name : "";
            if (event->wd == DeviceWatch) {
                if ((event->mask & IN_OPEN) != 0 && ++HostFds == 1) {
                    reset_board("the host opened its device");
                }
                if ((event->mask & IN_CLOSE) != 0 && HostFds > 0) {
                    --HostFds;
                }
                if ((event->mask & IN_IGNORED) != 0) {
                    DeviceWatch = -1;
                    HostFds = 0;
                }
            } else if ((event->mask & IN_CREATE) != 0 && name == base_name(GadgetPath) &&
                       Gadget < 0) {
                open_gadget();
            } else if ((event->mask & IN_CREATE) != 0 && name == base_name(DevicePath)) {
                watch_device();
            }
        }
    }
}

} // namespace relay

int main(int argc, char** argv) {
    using namespace relay;
    if (argc != 4) {
        std::fprintf(stderr, "usage: guest-relay GADGET DEVICE LINE\n");
        return 2;
    }
    GadgetPath = argv[1];
    DevicePath = argv[2];
    LinePath = argv[3];
    Line = open(LinePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    Watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (Line < 0 || !guestline::make_raw(Line) || Watch < 0 ||
        inotify_add_watch(Watch, "/dev", IN_CREATE) < 0) {
        std::fprintf(stderr, "guest-relay: %s: %s\n", LinePath.c_str(), std::strerror(errno));
        return 1;
    }
    if (access(GadgetPath.c_str(), F_OK) == 0) {
        open_gadget();
    }
    if (access(DevicePath.c_str(), F_OK) == 0) {
        watch_device();
    }
    char buffer[4096];
    for (;;) {
        pollfd fds[3] = {{Watch, POLLIN, 0}, {Line, POLLIN, 0}, {Gadget, POLLIN, 0}};
        // A gadget node that refused its open is tried again a little later.
        bool retry = RetryGadget && access(GadgetPath.c_str(), F_OK) == 0;
        int ready = poll(fds, Gadget >= 0 ? 3 : 2, retry ? GadgetRetryMs : -1);
        if (ready == 0 && retry) {
            open_gadget();
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        if (fds[0].revents != 0) {
            read_events();
        }
        if (fds[1].revents != 0) {
            ssize_t n = read(Line, buffer, sizeof buffer);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                std::fprintf(stderr, "guest-relay: %s: %s\n", LinePath.c_str(),
                             std::strerror(errno));
                return 1;
            }
            if (n > 0 && Gadget >= 0 && HostFds > 0) {
                write_all(Gadget, buffer, static_cast<std::size_t>(n));
            }
        }
        if (Gadget >= 0 && fds[2].revents != 0) {
            ssize_t n = read(Gadget, buffer, sizeof buffer);
            if (n > 0) {
                write_all(Line, buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR) ||
                       (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                close_gadget();
            }
        }
    }
}
