// The board's thread: the board's side of the wire protocol. (Its watch on
// the host's descriptors: host_watch.cpp.)
#include "board_state.hpp"
#include "host_watch.hpp"
#include "posix/retry.hpp"
#include "protocol/protocol.hpp"
#include "sim/board.hpp"
#include "sim/line.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace boardsim {

namespace {

// How long a board that is to vanish waits for the host to read its last bytes.
constexpr std::chrono::seconds drain_patience{5};

// How long after a write bytes that were never seen in the slave's input queue
// are taken to have arrived there (the pty moves them within microseconds).
constexpr std::chrono::milliseconds arrival_margin{20};

// How long a board whose host never sets the line boots after an open: as
// long as a real board takes to send its ready byte.
constexpr std::chrono::milliseconds unset_boot{1500};

// How long after the host has set the line the ready byte goes out at the
// earliest: a host that sets the line twice in a row is done by then.
constexpr std::chrono::milliseconds settings_quiet{10};

// The next pseudo-random noise byte that is none of `banned`.
unsigned char noise_byte(Board& b, const char* banned) {
    for (;;) {
        b.noise_state = b.noise_state * 1103515245u + 12345u;
        auto byte = static_cast<unsigned char>(b.noise_state >> 16);
        if (byte == 0 || std::strchr(banned, byte) == nullptr) {
            return byte;
        }
    }
}

// Unplugs: the line closes and the link goes, the host sees a hang-up.
void vanish(Board& b, const char* reason) {
    close_line(b.line);
    b.phase = Phase::Gone;
    b.queue.clear();
    b.outbox.clear();
    b.draining = false;
    {
        std::lock_guard<std::mutex> hold(b.lock);
        b.status.vanished = true;
        b.status.host_open = false;
        b.status.outstanding = 0;
    }
    b.changed.notify_all();
    log(b, "unplugged: %s", reason);
}

// Vanishes once the host has read everything sent so far.
void start_drain(Board& b) {
    b.draining = true;
    b.drain_limit = Clock::now() + drain_patience;
    log(b, "unplugging once the host has read what was sent");
}

// The host has set the line (a packet with TIOCPKT_IOCTL on the master).
void settings_made(Board& b) {
    Clock::time_point now = Clock::now();
    if (b.options.reset_on_settings) {
        if (b.phase != Phase::Booting) {
            host_opened(b);
        }
        b.boot_done = std::max(now + std::chrono::milliseconds(b.options.settings_quiet_ms),
                               b.opened_at + std::chrono::milliseconds(b.options.boot_ms));
        log(b, "host set the line");
    } else if (b.phase == Phase::Booting) {
        b.boot_done = std::max(now + settings_quiet,
                               b.opened_at + std::chrono::milliseconds(b.options.boot_ms));
        log(b, "host set the line");
    }
}

// The boot is over: noise, then the ready byte.
void boot_finished(Board& b) {
    // From here on the line behaves as the host has set it.
    if (!b.options.raw_line && !b.options.reset_on_settings && !report_settings(b.line, false)) {
        log(b, "cannot stop watching the line's settings: %s", std::strerror(errno));
    }
    std::size_t noise = b.options.noise.size() + b.options.noise_random;
    b.outbox.append(b.options.noise.begin(), b.options.noise.end());
    for (unsigned i = 0; i < b.options.noise_random; ++i) {
        b.outbox += static_cast<char>(noise_byte(b, "X"));
    }
    b.phase = Phase::Ready;
    if (b.options.send_ready) {
        b.outbox += 'X';
        {
            std::lock_guard<std::mutex> hold(b.lock);
            ++b.status.readies;
        }
        log(b, "tx %zu noise byte(s), then the ready byte X", noise);
    } else {
        log(b, "tx %zu noise byte(s); the ready byte is withheld", noise);
    }
    if (b.options.vanish_after == 0 && !b.options.vanish_mid_command) {
        start_drain(b);
    }
}

// The first queued command starts to run.
void begin_command(Board& b) {
    const Pending& first = b.queue.front();
    if (first.number == b.options.spurious_x_on) {
        b.outbox += 'X';
        for (unsigned i = 0; i < b.options.spurious_noise; ++i) {
            b.outbox += static_cast<char>(noise_byte(b, "Xr"));
        }
        log(b, "tx X  stray ready byte during command %ld, then %u noise byte(s)", first.number,
            b.options.spurious_noise);
    }
    auto duration = std::chrono::duration<double>(0);
    if (b.options.steps_per_second > 0) {
        duration = std::chrono::duration<double>(
            static_cast<double>(protocol::step_chunk(first.code)) / b.options.steps_per_second);
    }
    b.move_done = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
}

// The first queued command has finished: its 'r' goes out.
void finish_command(Board& b) {
    Pending done = b.queue.front();
    b.queue.pop_front();
    long steps = protocol::step_chunk(done.code);
    bool clockwise = protocol::step_clockwise(done.code);
    long position;
    {
        std::lock_guard<std::mutex> hold(b.lock);
        b.status.position += clockwise ? steps : -steps;
        position = b.status.position;
        ++b.status.answered;
        b.status.outstanding = std::max(0, b.status.outstanding - 1);
    }
    b.outbox += 'r';
    log(b, "tx r  command %ld done: %s %ld step(s), position %ld", done.number,
        clockwise ? "clockwise" : "counterclockwise", steps, position);
    if (done.number == b.options.vanish_after && !b.options.vanish_mid_command) {
        start_drain(b);
    }
    if (!b.queue.empty()) {
        begin_command(b);
    }
}

// One byte from the host.
void take_byte(Board& b, unsigned char byte) {
    {
        std::lock_guard<std::mutex> hold(b.lock);
        b.status.received.push_back(byte);
    }
    long steps = protocol::step_chunk(byte);
    if (b.phase != Phase::Ready || steps == 0) {
        {
            std::lock_guard<std::mutex> hold(b.lock);
            ++b.status.unexpected;
        }
        log(b, "rx %3u unexpected byte%s: no answer", byte,
            b.phase == Phase::Ready ? "" : " before the ready byte");
        return;
    }
    long number;
    int outstanding = 0;
    {
        std::lock_guard<std::mutex> hold(b.lock);
        number = ++b.status.commands;
    }
    const char* direction = protocol::step_clockwise(byte) ? "clockwise" : "counterclockwise";
    if (b.options.vanish_mid_command && b.options.vanish_after >= 0 &&
        number == b.options.vanish_after + 1) {
        log(b, "rx %3u command %ld: %s %ld step(s), not answered", byte, number, direction, steps);
        vanish(b, "in the middle of a command");
        return;
    }
    {
        std::lock_guard<std::mutex> hold(b.lock);
        outstanding = ++b.status.outstanding;
        b.status.max_outstanding = std::max(b.status.max_outstanding, outstanding);
    }
    if (outstanding > 1) {
        log(b, "rx %3u command %ld: %s %ld step(s) -- HOST FAULT: %d commands unanswered", byte,
            number, direction, steps, outstanding);
    } else {
        log(b, "rx %3u command %ld: %s %ld step(s)", byte, number, direction, steps);
    }
    b.queue.push_back({byte, number});
    if (b.queue.size() == 1) {
        begin_command(b);
    }
}

// Reads what the host sent; false when the line failed. The master is in
// packet mode: each read starts with a status byte, TIOCPKT_DATA before the
// host's bytes, else alone, telling of a change the host made to the line.
bool read_host(Board& b) {
    unsigned char buffer[257];
    for (;;) {
        ssize_t n = posix::retry([&] { return read(b.line.master, buffer, sizeof buffer); });
        if (n > 0) {
            if (buffer[0] != TIOCPKT_DATA) {
                if ((buffer[0] & TIOCPKT_IOCTL) != 0) {
                    settings_made(b);
                }
                continue;
            }
            for (ssize_t i = 1; i < n && b.phase != Phase::Gone; ++i) {
                take_byte(b, buffer[i]);
            }
            if (b.phase == Phase::Gone) {
                return true;
            }
            continue;
        }
        return n < 0 && errno == EAGAIN;
    }
}

// Writes as much of the outbox as the line takes; false when the line failed.
bool write_host(Board& b) {
    if (!b.outbox.empty() && b.line.watch >= 0) {
        // Reads the host made before this write must not count as reads of it.
        if (read_watch(b)) {
            b.read_since_write = true;
        }
        if (b.line.master < 0) {
            return true; // the host closed the line and the board vanished with it
        }
    }
    while (!b.outbox.empty()) {
        ssize_t n =
            posix::retry([&] { return write(b.line.master, b.outbox.data(), b.outbox.size()); });
        if (n < 0) {
            return errno == EAGAIN;
        }
        {
            std::lock_guard<std::mutex> hold(b.lock);
            b.status.sent.insert(b.status.sent.end(), b.outbox.begin(), b.outbox.begin() + n);
        }
        b.changed.notify_all();
        b.outbox.erase(0, static_cast<std::size_t>(n));
        b.last_write = Clock::now();
        b.read_since_write = false;
        b.arrived_since_write = false;
    }
    return true;
}

// The earliest of the board's pending deadlines, if any.
std::optional<Clock::time_point> next_deadline(const Board& b) {
    std::optional<Clock::time_point> next;
    auto consider = [&next](Clock::time_point t) {
        if (!next || t < *next) {
            next = t;
        }
    };
    if (b.phase == Phase::Booting) {
        consider(b.boot_done);
    }
    if (!b.queue.empty()) {
        consider(b.move_done);
    }
    if (b.draining) {
        consider(b.drain_limit);
        if (!b.arrived_since_write) {
            consider(b.last_write + arrival_margin);
        }
    }
    return next;
}

// Sleeps until a descriptor is ready or the next deadline; false on failure.
bool sleep_until_event(Board& b, pollfd (&fds)[3], nfds_t& count) {
    count = 0;
    fds[count++] = {b.wake, POLLIN, 0};
    if (b.line.watch >= 0) {
        fds[count++] = {b.line.watch, POLLIN, 0};
    }
    if (b.line.master >= 0) {
        auto events = static_cast<short>(POLLIN | (b.outbox.empty() ? 0 : POLLOUT));
        fds[count++] = {b.line.master, events, 0};
    }
    std::optional<Clock::time_point> next = next_deadline(b);
    // The time left is taken anew on each try: a signal does not stretch it.
    int r = posix::retry([&] {
        timespec timeout{};
        if (next) {
            auto left = std::max(Clock::duration::zero(), *next - Clock::now());
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        return ppoll(fds, count, next ? &timeout : nullptr, nullptr);
    });
    if (r < 0) {
        log(b, "poll failed: %s", std::strerror(errno));
        return false;
    }
    return true;
}

// The revents of descriptor `fd` in the poll set.
short revents_of(const pollfd (&fds)[3], nfds_t count, int fd) {
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd == fd) {
            return fds[i].revents;
        }
    }
    return 0;
}

} // namespace

void host_opened(Board& b) {
    flush_line(b.line);
    b.queue.clear();
    b.outbox.clear();
    b.phase = Phase::Booting;
    b.opened_at = Clock::now();
    auto boot = std::chrono::milliseconds(b.options.boot_ms);
    if (!b.options.raw_line && !b.options.reset_on_settings) {
        boot = std::max(boot, std::chrono::duration_cast<std::chrono::milliseconds>(unset_boot));
    }
    b.boot_done = b.opened_at + boot;
    unsigned opens;
    {
        std::lock_guard<std::mutex> hold(b.lock);
        opens = ++b.status.opens;
        b.status.host_open = true;
        b.status.outstanding = 0;
    }
    b.changed.notify_all();
    log(b, "host opened the line (open %u); booting for %u ms", opens, b.options.boot_ms);
}

void host_closed(Board& b) {
    log(b, "host closed the line");
    // A pty keeps TIOCEXCL while its master is open, where a real port drops
    // it at the last close: without this, a host that set it would keep every
    // later host that is not root off the line.
    if (b.line.slave >= 0 && ioctl(b.line.slave, TIOCNXCL) != 0) {
        log(b, "clearing the line's exclusive mode failed: %s", std::strerror(errno));
    }
    // A real port drops what its last opener left unread as it closes (a
    // ready byte held in the line buffer of a host that never set the line
    // raw): the board's own hold on the slave keeps the pty from doing so, and
    // the next host would read a ready byte of a session before its own.
    flush_line(b.line);
    b.phase = Phase::Unopened;
    if (!b.options.raw_line && !b.options.reset_on_settings && !report_settings(b.line, true)) {
        log(b, "cannot watch the line's settings: %s", std::strerror(errno));
    }
    {
        std::lock_guard<std::mutex> hold(b.lock);
        b.status.host_open = false;
    }
    b.changed.notify_all();
    if (b.draining) {
        vanish(b, "the host closed the line");
    }
}

void run(Board& b) {
    for (;;) {
        pollfd fds[3];
        nfds_t count = 0;
        if (!sleep_until_event(b, fds, count)) {
            break;
        }
        if (revents_of(fds, count, b.wake) != 0) {
            std::uint64_t ignored;
            if (read(b.wake, &ignored, sizeof ignored) < 0 && errno != EAGAIN) {
                log(b, "read of the wake-up counter failed: %s", std::strerror(errno));
            }
            bool stop, unplug;
            {
                std::lock_guard<std::mutex> hold(b.lock);
                stop = b.stop_asked;
                unplug = b.unplug_asked;
            }
            if (stop) {
                break;
            }
            if (unplug && b.phase != Phase::Gone) {
                vanish(b, "unplugged by request");
            }
        }
        if (b.line.watch >= 0 && revents_of(fds, count, b.line.watch) != 0) {
            if (read_watch(b)) {
                b.read_since_write = true;
            }
        }
        if (b.line.master >= 0) {
            short events = revents_of(fds, count, b.line.master);
            if ((events & POLLIN) != 0 && !read_host(b)) {
                vanish(b, "the line failed on reading");
            } else if ((events & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (events & POLLIN) == 0) {
                vanish(b, "the line hung up");
            }
        }
        Clock::time_point now = Clock::now();
        if (b.phase == Phase::Booting && now >= b.boot_done) {
            boot_finished(b);
        }
        while (!b.queue.empty() && now >= b.move_done) {
            finish_command(b);
        }
        if (b.line.master >= 0 && !write_host(b)) {
            vanish(b, "the line failed on writing");
        }
        if (b.draining) {
            // The host has read the last bytes once they reached its queue and
            // a read after the write has emptied it.
            int unread = unread_by_host(b.line);
            if (unread > 0) {
                b.arrived_since_write = true;
            }
            bool arrived = b.arrived_since_write || Clock::now() >= b.last_write + arrival_margin;
            if (b.outbox.empty() && b.read_since_write && arrived && unread == 0) {
                vanish(b, "after the host read the last byte sent");
            } else if (Clock::now() >= b.drain_limit) {
                vanish(b, "the host did not read the last bytes sent");
            }
        }
        b.changed.notify_all();
    }
}

} // namespace boardsim
