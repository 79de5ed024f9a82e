// The step command table of the wire protocol.
#include "board.hpp"

namespace boardsim {

long command_steps(unsigned char code) {
    // Pairs of (counterclockwise, clockwise) codes from 13 on, in this order.
    static constexpr long chunks[] = {10, 100, 1000, 1200, 10000, 1};
    if (code < 13 || code > 24) {
        return 0;
    }
    return chunks[(code - 13) / 2];
}

bool command_clockwise(unsigned char code) {
    return code >= 13 && code <= 24 && code % 2 == 0;
}

} // namespace boardsim
