// The step commands of the wire protocol (protocol/protocol.hpp): one byte
// from the host, 13 to 24, asks for a chunk of steps in one direction.
//
// The board answers each command with one "r" once the motor has moved;
// every other byte is ignored and gets no answer.
#pragma once

#include "protocol/protocol.hpp"

#include <stdint.h>

namespace firmware {

// The ready byte, sent once after reset, and the acknowledge byte, sent once
// per step command.
using protocol::AcknowledgeByte;
using protocol::ReadyByte;

// The chunk of steps that code asks for, or 0 when code is no step command.
uint16_t command_steps(uint8_t code);

// Whether step command code turns clockwise.
bool command_clockwise(uint8_t code);

} // namespace firmware
