// The simulated board's watch on the host's descriptors on the line's slave:
// the host's opens, closes and reads as inotify reports them, settled from
// /proc where inotify merges two events into one.
#include "host_watch.hpp"
#include "board_state.hpp"
#include "proc_descriptors.hpp"

#include "posix/retry.hpp"
#include "sim/board.hpp"
#include "sim/line.hpp"

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boardsim {

namespace {

// The descriptors that processes hold on the line's slave, the board's own
// excepted: those on its device, whatever path their links show; those of
// processes that cannot be read are not counted.
int slave_holders(const Board& b) {
    struct stat slave{};
    if (fstat(b.line.slave, &slave) != 0) {
        return 0;
    }
    const int own = getpid();
    int count = 0;
    each_descriptor([&](int pid, int number, std::string_view target) {
        // Sockets, pipes and the like ("socket:[...]") are no device node.
        if (target.empty() || target[0] != '/' || (pid == own && number == b.line.slave)) {
            return;
        }
        struct stat node{};
        if (descriptor_node(pid, number, node) && same_node(node, slave)) {
            ++count;
        }
    });
    return count;
}

// The host's first descriptor on the line: an open, unless the host's opens
// are told by its settings.
void host_opened_line(Board& b) {
    if (!b.options.reset_on_settings) {
        host_opened(b);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(b.lock);
        b.status.host_open = true;
    }
    b.changed.notify_all();
    log(b, "the line's host holds it open; its settings tell its opens");
}

// The host's last descriptor on the line has closed.
void host_closed_line(Board& b) {
    if (!b.options.reset_on_settings || b.draining) {
        host_closed(b);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(b.lock);
        b.status.host_open = false;
    }
    b.changed.notify_all();
    log(b, "the line's host closed the line");
}

} // namespace

bool read_watch(Board& b) {
    alignas(inotify_event) char buffer[4096];
    bool host_read = false;
    // The last host descriptor seems closed; inotify merges two opens that
    // come back to back (two hosts at once), so this is settled once the
    // events queued behind the close have been read.
    bool close_pending = false;
    // A descriptor was closed while others seemed open: inotify merges two
    // closes in a row as well (a host's try and the holder it found letting
    // go), so the count is settled from /proc once the queue is empty.
    bool recount = false;
    for (;;) {
        ssize_t n = posix::retry([&] { return read(b.line.watch, buffer, sizeof buffer); });
        if (n <= 0) {
            if (!close_pending && recount && b.host_fds > 0) {
                int holders = slave_holders(b);
                int queued = 0;
                // Events came meanwhile: the count is settled once they are
                // read, not forgotten (a count left too high takes the next
                // host's open for a second descriptor, and the board never
                // resets for it).
                if (ioctl(b.line.watch, FIONREAD, &queued) == 0 && queued > 0) {
                    continue;
                }
                recount = false;
                if (holders == 0) {
                    b.host_fds = 0;
                    log(b, "two closes came as one: the host has let go");
                    host_closed_line(b);
                } else {
                    b.host_fds = holders;
                }
                return host_read;
            }
            if (!close_pending) {
                return host_read;
            }
            // A descriptor shows in /proc only after its open event is
            // queued: one seen here with nothing left to read was open all
            // along, its open merged with another's.
            int holders = slave_holders(b);
            int queued = 0;
            if (holders > 0 && ioctl(b.line.watch, FIONREAD, &queued) == 0 && queued > 0) {
                continue;
            }
            close_pending = false;
            if (holders > 0) {
                b.host_fds = holders;
                log(b, "the host still holds the line (%d descriptor(s))", holders);
                return host_read;
            }
            host_closed_line(b);
            return host_read;
        }
        for (ssize_t at = 0; at < n;) {
            auto* event = reinterpret_cast<inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_ACCESS) {
                host_read = true;
            }
            if (event->mask & IN_OPEN) {
                if (close_pending) {
                    // One host let go and the next one opened.
                    close_pending = false;
                    host_closed_line(b);
                    if (b.phase == Phase::Gone) {
                        return host_read;
                    }
                }
                if (++b.host_fds == 1) {
                    host_opened_line(b);
                }
            }
            if (event->mask & IN_CLOSE) {
                if (b.host_fds > 0 && --b.host_fds == 0) {
                    close_pending = true;
                } else if (b.host_fds > 0) {
                    recount = true;
                }
            }
            if (event->mask & IN_Q_OVERFLOW) {
                log(b, "watch on the line overflowed: opens may be miscounted");
            }
            if (b.phase == Phase::Gone) {
                return host_read;
            }
        }
    }
}

} // namespace boardsim
