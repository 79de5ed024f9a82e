// The one whole write: every byte of a buffer to a descriptor that blocks,
// for the simulated boards and the tests' helpers.
#pragma once

#include "posix/retry.hpp"

#include <cstddef>
#include <sys/types.h>
#include <unistd.h>

namespace posix {

// Writes all `length` bytes of `data` to descriptor `fd`, as many writes as
// it takes, each retried after EINTR; false (errno set) when a write fails or
// takes nothing.
inline bool write_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = retry([&] { return write(fd, data, length); });
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace posix
