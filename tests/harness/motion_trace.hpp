// motion_trace: the moves in avr-board's edge trace, and the motion profile
// they should follow, computed here from its settings alone.
#pragma once

#include "avr_board.hpp"

#include <cstdint>
#include <vector>

namespace harness {

// The chip's clock.
inline constexpr double ChipHz = 16e6;

// One step command as the trace shows it, from the byte's arrival at the
// USART to the next step command's.
struct TracedMove {
    unsigned code = 0;                      // the step command
    std::uint64_t received = 0;             // cycle the byte reached the USART
    std::vector<std::uint64_t> rises;       // rising STEP edges
    std::vector<std::uint64_t> falls;       // falling STEP edges
    std::vector<int> dir_at_rise;           // DIR at each rising edge
    std::vector<std::uint64_t> dir_changes; // DIR edges
    std::vector<std::uint64_t> acks;        // "r" bytes leaving the USART
    std::vector<std::uint64_t> noise;       // other bytes reaching the USART
};

// The step commands of trace in order (bytes 13 to 24; other bytes from the
// host count as noise of the move they arrive in). Falls and DIR edges
// before the first command are dropped.
std::vector<TracedMove> traced_moves(const std::vector<TraceEvent>& trace);

// A trapezoidal profile: start rate, top rate (steps/s), acceleration
// (steps/s^2; 0: every interval at the top rate).
struct Profile {
    double start;
    double top;
    double acceleration;
};

// The exact interval j (0 .. steps - 2) of a move of steps steps, in cycles:
// at the rate sqrt(S^2 + 2 A i), capped at V, where i = min(j, steps - 2 - j)
// is the distance in steps from the move's nearer end.
double ideal_interval(const Profile& profile, std::uint64_t steps, std::uint64_t j);

// The time in seconds of the ideal continuous trapezoid over steps steps:
// from rate S at constant acceleration A up to V, and down to S again.
double ideal_trapezoid_seconds(const Profile& profile, std::uint64_t steps);

} // namespace harness
