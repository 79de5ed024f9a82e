// read_byte: one byte from a non-blocking descriptor (a board's port, a raw
// client's line) within a deadline, asleep in poll() between tries.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace harness {

// Reads one byte from non-blocking `fd` by `deadline`; nothing when none came
// in time or the read failed. Before each sleep `between`, if given, runs and
// returns the further poll events to wake for as well (POLLOUT while it has
// bytes of its own to write), or 0.
std::optional<unsigned char> read_byte(int fd, std::chrono::steady_clock::time_point deadline,
                                       const std::function<short()>& between = {});

} // namespace harness
