// The moves of an edge trace and their ideal profile; see motion_trace.hpp.
#include "motion_trace.hpp"

#include <algorithm>
#include <cmath>

namespace harness {

// Splits an edge trace into one record per step command and computes the intervals and duration to
// hold it against. A single pass over the trace opens a record at each command byte and files what
// follows under the latest one. Intervals come out in clock cycles, like the trace's own times,
// but the whole trapezoid in seconds.
std::vector<TracedMove> traced_moves(const std::vector<TraceEvent>& trace) {
    std::vector<TracedMove> moves;
    int dir = 0;
    for (const TraceEvent& e : trace) {
        // Tracked even before the first command, so that its rises carry a level set earlier.
        if (e.event == "DIR") {
            dir = static_cast<int>(e.value);
        }
        if (e.event == "RX" && e.value >= 13 && e.value <= 24) {
            moves.emplace_back();
            moves.back().code = e.value;
            moves.back().received = e.cycle;
            continue;
        }
        if (moves.empty()) {
            continue;
        }
        TracedMove& move = moves.back();
        if (e.event == "STEP" && e.value == 1) {
            move.rises.push_back(e.cycle);
            move.dir_at_rise.push_back(dir);
        } else if (e.event == "STEP") {
            move.falls.push_back(e.cycle);
        } else if (e.event == "DIR") {
            move.dir_changes.push_back(e.cycle);
        } else if (e.event == "TX" && e.value == 'r') {
            move.acks.push_back(e.cycle);
        } else if (e.event == "RX") {
            move.noise.push_back(e.cycle);
        }
    }
    return moves;
}

double ideal_interval(const Profile& profile, std::uint64_t steps, std::uint64_t j) {
    double rate = profile.top;
    if (profile.acceleration > 0) {
        // Unsigned: needs steps >= 2 and j <= steps - 2, or the subtraction wraps. With 10 steps,
        // j = 0 and j = 8 both give 0.
        double from_end = static_cast<double>(std::min(j, steps - 2 - j));
        rate = std::min(profile.top, std::sqrt(profile.start * profile.start +
                                               2 * profile.acceleration * from_end));
    }
    return ChipHz / rate;
}

double ideal_trapezoid_seconds(const Profile& profile, std::uint64_t steps) {
    double distance = static_cast<double>(steps);
    if (profile.acceleration <= 0) {
        return distance / profile.top;
    }
    double s = profile.start;
    double a = profile.acceleration;
    double ramp = (profile.top * profile.top - s * s) / (2 * a); // steps to reach V
    // Start 100, top 300, acceleration 400: ramp is 100 steps, so 500 steps take 1 s of ramps plus
    // 300 / 300 s.
    if (2 * ramp <= distance) {
        return 2 * (profile.top - s) / a + (distance - 2 * ramp) / profile.top;
    }
    // With the same profile, 75 steps peak at sqrt(10000 + 30000) = 200 and take 0.5 s.
    double peak = std::sqrt(s * s + a * distance); // triangle: half the distance each way
    return 2 * (peak - s) / a;
}

} // namespace harness
