// The bridge between USART0 and the pty; see pty_bridge.hpp.
#include "pty_bridge.hpp"

#include "chip.hpp"
#include "report.hpp"
#include "usb_chip.hpp"

#include "posix/retry.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <simavr/avr_uart.h>
#include <simavr/sim_io.h>
#include <simavr/sim_irq.h>

namespace avrboard {

Host HostState = Host::Waiting;
BridgeCounts Bridge{};
int Openers = 0;

namespace {

int Master = -1;
int Slave = -1;       // the bridge's own hold on the slave, taken before the watch
int Watch = -1;       // inotify descriptor watching the slave
std::string LinkPath; // empty until the link exists

// A byte queue of fixed size.
struct Queue {
    static constexpr std::size_t Size = 4096;
    std::uint8_t bytes[Size];
    std::size_t head; // oldest byte
    std::size_t count;
};

Queue FromHost{}; // read from the master, not yet in the USART
Queue ToHost{};   // out of the USART, not yet written to the master

bool UartRoom = false;       // the USART said XON and has not said XOFF since
bool ResetRequested = false; // DTR went on; no reset since
avr_irq_t* UartIrqs = nullptr;

// Appends byte to queue; false when it is full.
bool push(Queue& queue, std::uint8_t byte) {
    if (queue.count == Queue::Size) {
        return false;
    }
    queue.bytes[(queue.head + queue.count) % Queue::Size] = byte;
    queue.count++;
    return true;
}

// Removes and returns the oldest byte of a non-empty queue.
std::uint8_t pop(Queue& queue) {
    std::uint8_t byte = queue.bytes[queue.head];
    queue.head = (queue.head + 1) % Queue::Size;
    queue.count--;
    return byte;
}

// Hands queued host bytes to the USART while it has room; each byte may
// bring an XOFF, which stops the loop.
void feed_uart() {
    while (UartRoom && !ResetRequested && FromHost.count > 0) {
        std::uint8_t byte = pop(FromHost);
        Bridge.bytes_in++;
        avr_raise_irq(UartIrqs + UART_IRQ_INPUT, byte);
    }
}

// Writes queued bytes for the host to the master as far as it takes them.
void flush_to_host() {
    while (ToHost.count > 0) {
        if (HostState != Host::Open) {
            Bridge.dropped += ToHost.count;
            ToHost.count = 0;
            return;
        }
        std::uint8_t byte = ToHost.bytes[ToHost.head];
        ssize_t n = posix::retry([&] { return write(Master, &byte, 1); });
        if (n == 1) {
            pop(ToHost);
        } else if (n < 0 && errno == EAGAIN) {
            return; // poll says when there is room again
        } else {
            // The slave has no opener this moment: its close is on the
            // watch, which alone says when the host has gone.
            Bridge.dropped += ToHost.count;
            ToHost.count = 0;
            return;
        }
    }
}

// The USART has sent a byte.
void on_uart_output(avr_irq_t*, std::uint32_t value, void*) {
    auto byte = static_cast<std::uint8_t>(value & 0xff);
    if (chip_in_boot()) {
        Bridge.boot_out++; // the boot loader's protocol, not the firmware's
    } else if (byte == 'X') {
        Bridge.ready++;
    } else if (byte == 'r') {
        Bridge.acks++;
    } else {
        Bridge.other_out++;
    }
    if ((byte == 'X' || byte == 'r') && !chip_in_boot()) {
        report_write(); // before the host can see the byte
    }
    usb_chip_from_usart(byte);
}

// The USART's input queue has room.
void on_uart_xon(avr_irq_t*, std::uint32_t, void*) {
    UartRoom = true;
    feed_uart();
}

// The USART's input queue is full (1) or no longer full (0).
void on_uart_xoff(avr_irq_t*, std::uint32_t value, void*) {
    if (value != 0) {
        UartRoom = false;
    }
}

// Takes the inotify events: the opens and closes of the slave (below).
void read_watch();

// Reads what the host wrote into the queue; a read error other than "no
// data" means the slave has no opener this moment, and the watch says more.
void read_from_host() {
    std::uint8_t buffer[256];
    std::size_t room = Queue::Size - FromHost.count;
    if (room == 0) {
        return;
    }
    ssize_t n = posix::retry(
        [&] { return read(Master, buffer, room < sizeof buffer ? room : sizeof buffer); });
    if (n > 0) {
        usb_chip_from_host(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
    } else if (n == 0 || errno != EAGAIN) {
        read_watch();
    }
}

// One more opener of the slave; when the first of them raises DTR (the USB
// chip says), what earlier openers left unsent on either side is gone.
void on_open() {
    Openers++;
    HostState = Host::Open;
    if (Openers == 1 && usb_chip_first_opener()) {
        FromHost.count = 0;
        ToHost.count = 0;
    }
    if (Openers == 1) {
        report_write();
    }
}

// One opener fewer; with none left the host has closed the port, and the
// line is no longer exclusive (TIOCEXCL): a real port drops the flag at its
// last close, a pty keeps it while its master is open, which would keep
// every later host that is not root off the line.
void on_close() {
    if (Openers > 0) {
        Openers--;
    }
    if (Openers == 0) {
        HostState = Host::Closed;
        if (ioctl(Slave, TIOCNXCL) != 0) {
            std::fprintf(stderr, "avr-board: cannot clear the line's exclusive mode: %s\n",
                         std::strerror(errno));
        }
        report_write();
    }
}

// Takes the inotify events: the opens and closes of the slave.
void read_watch() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = posix::retry([&] { return read(Watch, buffer, sizeof buffer); });
        if (n <= 0) {
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_OPEN) != 0) {
                on_open();
            }
            if ((event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0) {
                on_close();
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

} // namespace

bool bridge_open(const char* link) {
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (Master < 0) {
        std::perror("avr-board: posix_openpt");
        return false;
    }
    char slave[128];
    if (grantpt(Master) != 0 || unlockpt(Master) != 0 ||
        ptsname_r(Master, slave, sizeof slave) != 0) {
        std::perror("avr-board: pty set-up");
        bridge_close();
        return false;
    }
    // Opened before the watch exists, so that it counts as no opener.
    Slave = open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (Slave < 0) {
        std::perror("avr-board: open of the pty's slave");
        bridge_close();
        return false;
    }
    termios modes{};
    if (tcgetattr(Master, &modes) != 0) {
        std::perror("avr-board: tcgetattr on the pty");
        bridge_close();
        return false;
    }
    cfmakeraw(&modes);
    if (tcsetattr(Master, TCSANOW, &modes) != 0) {
        std::perror("avr-board: tcsetattr on the pty");
        bridge_close();
        return false;
    }
    Watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (Watch < 0 ||
        inotify_add_watch(Watch, slave, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        std::perror("avr-board: inotify on the pty");
        bridge_close();
        return false;
    }
    struct stat old{};
    if (lstat(link, &old) == 0 && S_ISLNK(old.st_mode) && unlink(link) != 0) {
        std::fprintf(stderr, "avr-board: cannot replace %s: %s\n", link, std::strerror(errno));
        bridge_close();
        return false;
    }
    if (symlink(slave, link) != 0) {
        std::fprintf(stderr, "avr-board: cannot link %s: %s\n", link, std::strerror(errno));
        bridge_close();
        return false;
    }
    LinkPath = link;
    return true;
}

void bridge_close() {
    if (!LinkPath.empty()) {
        if (unlink(LinkPath.c_str()) != 0) {
            std::fprintf(stderr, "avr-board: cannot remove %s: %s\n", LinkPath.c_str(),
                         std::strerror(errno));
        }
        LinkPath.clear();
    }
    if (Watch >= 0) {
        close(Watch);
        Watch = -1;
    }
    if (Slave >= 0) {
        close(Slave);
        Slave = -1;
    }
    if (Master >= 0) {
        close(Master);
        Master = -1;
    }
}

void bridge_attach_uart() {
    std::uint32_t flags = 0;
    avr_ioctl(Chip, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~static_cast<std::uint32_t>(AVR_UART_FLAG_STDIO | AVR_UART_FLAG_POLL_SLEEP);
    avr_ioctl(Chip, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);

    UartIrqs = avr_io_getirq(Chip, AVR_IOCTL_UART_GETIRQ('0'), 0);
    avr_irq_register_notify(UartIrqs + UART_IRQ_OUTPUT, on_uart_output, nullptr);
    avr_irq_register_notify(UartIrqs + UART_IRQ_OUT_XON, on_uart_xon, nullptr);
    avr_irq_register_notify(UartIrqs + UART_IRQ_OUT_XOFF, on_uart_xoff, nullptr);
}

bool bridge_take_reset_request() {
    bool requested = ResetRequested;
    ResetRequested = false;
    return requested;
}

void bridge_request_reset() {
    ResetRequested = true;
}

bool bridge_reset_waiting() {
    return ResetRequested;
}

void bridge_after_reset() {
    UartRoom = false;
}

void bridge_to_usart(std::uint8_t byte) {
    push(FromHost, byte);
    feed_uart();
}

void bridge_to_host(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t byte : bytes) {
        if (!push(ToHost, byte)) {
            Bridge.dropped++;
        }
    }
    flush_to_host();
}

int bridge_poll_fds(pollfd* fds) {
    int count = 0;
    fds[count++] = pollfd{Watch, POLLIN, 0};
    if (HostState == Host::Open) {
        short events = POLLIN;
        if (ToHost.count > 0) {
            events = static_cast<short>(events | POLLOUT);
        }
        fds[count++] = pollfd{Master, events, 0};
    }
    return count;
}

void bridge_handle(const pollfd* fds, int count) {
    for (int i = 0; i < count; i++) {
        if (fds[i].fd == Watch && (fds[i].revents & POLLIN) != 0) {
            read_watch();
        }
        if (fds[i].fd == Master && fds[i].revents != 0) {
            if ((fds[i].revents & POLLIN) != 0) {
                read_from_host();
            } else if ((fds[i].revents & (POLLHUP | POLLERR)) != 0) {
                read_watch();
            }
            if ((fds[i].revents & POLLOUT) != 0) {
                flush_to_host();
            }
        }
    }
}

} // namespace avrboard
