// The step command table of the wire protocol, as the board reads it.
#include "board.hpp"

#include "protocol/protocol.hpp"

namespace boardsim {

long command_steps(unsigned char code) {
    return protocol::step_chunk(code);
}

bool command_clockwise(unsigned char code) {
    return protocol::step_clockwise(code);
}

} // namespace boardsim
