// The step commands; see commands.hpp.
#include "commands.hpp"

namespace firmware {

uint16_t command_steps(uint8_t code) {
    return protocol::step_chunk(code);
}

bool command_clockwise(uint8_t code) {
    return protocol::step_clockwise(code);
}

} // namespace firmware
