// One byte within a deadline.
#include "read_byte.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace harness {

// Tries a non-blocking read first and sleeps in poll() only when that gave no byte, so a byte
// already waiting is returned even after the deadline has passed.
std::optional<unsigned char> read_byte(int fd, std::chrono::steady_clock::time_point deadline,
                                       const std::function<short()>& between) {
    for (;;) {
        unsigned char byte;
        ssize_t n = read(fd, &byte, 1);
        if (n == 1) {
            return byte;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return std::nullopt;
        }
        // Runs before the time left is taken, so what it spends counts against the deadline.
        short more = between ? between() : 0;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // The cast drops fractions, so under one millisecond counts as none. A negative timeout
        // would make poll() wait without limit.
        if (left <= 0) {
            return std::nullopt;
        }
        pollfd ready = {fd, static_cast<short>(POLLIN | more), 0};
        if (poll(&ready, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            return std::nullopt;
        }
    }
}

} // namespace harness
