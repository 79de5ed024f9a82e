// The one retry of a system call that a signal interrupted, for the program,
// the simulated board, the tests' harness and the benchmarks.
#pragma once

#include <cerrno>

namespace posix {

// Calls `call` (a system call wrapped in a lambda) again for as long as it
// fails with EINTR; gives its last result. Not for close(): after EINTR the
// descriptor is already closed.
template <typename Call> auto retry(Call call) -> decltype(call()) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

} // namespace posix
