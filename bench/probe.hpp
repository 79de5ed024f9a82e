// What the benchmarks share: clocks, the CPU time of a process, and a scene
// of a simulated board and the host program on a pseudo-terminal.
#pragma once

#include "harness/harness.hpp"
#include "sim/board.hpp"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

inline constexpr std::chrono::milliseconds patience{20000};

// Seconds on the monotonic clock.
double now_seconds();

// CPU time (user plus system) that process `pid` has used, in seconds, with
// nanosecond resolution; -1 if it cannot be read.
double process_cpu_seconds(pid_t pid);

// CPU time of the calling thread, in seconds.
double thread_cpu_seconds();

// A moment in the life of a process: the wall clock and its CPU time.
struct Mark {
    double wall = 0;
    double cpu = 0;
};
Mark mark(pid_t pid);

// The CPU time between two marks over the wall time between them.
double cpu_share(const Mark& from, const Mark& to);

// Sleeps `seconds` (a measuring span, not a wait for an event).
void pause_for(double seconds);

// The median of `values` (0 when there are none).
double median(std::vector<double> values);

// A fresh directory with, when plugged, a simulated board linked at
// DIR/ttyACM0, and the host program started in it on a 24x80 pty.
struct Scene {
    harness::TempDir dir;
    boardsim::Board* board = nullptr;
    harness::Host host;

    Scene() = default;
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // Starts the board with `options` (its link is set here); false on failure.
    bool plug(boardsim::Options options = {});
    // Starts `exe` with `args` in the directory; false on failure.
    bool launch(const std::string& exe = harness::host_sim_exe,
                const std::vector<std::string>& args = {});
    // Waits until the program has drawn its first screen and is polling keys.
    bool wait_ready();
};

// The texts the program writes that the benchmarks wait for.
inline constexpr const char WaitingForBoard[] = "Waiting for 'X' from Arduino";
inline constexpr const char WaitingForKey[] = "Waiting for key press.";

} // namespace bench
