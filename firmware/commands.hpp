// The step commands of the wire protocol: one byte from the host, 13 to 24,
// asks for a chunk of steps in one direction. Odd codes turn counterclockwise,
// even codes clockwise; the pairs run through the chunks 10, 100, 1000, 1200,
// 10000 and 1 steps:
//
//   13/14: 10   15/16: 100   17/18: 1000   19/20: 1200   21/22: 10000   23/24: 1
//
// The board answers each command with one "r" once the motor has moved;
// every other byte is ignored and gets no answer.
#pragma once

#include <stdint.h>

namespace firmware {

// The ready byte, sent once after reset.
constexpr uint8_t ReadyByte = 'X';

// The acknowledge byte, sent once per step command.
constexpr uint8_t AcknowledgeByte = 'r';

// The chunk of steps that code asks for, or 0 when code is no step command.
uint16_t command_steps(uint8_t code);

// Whether step command code turns clockwise (the even codes).
bool command_clockwise(uint8_t code);

} // namespace firmware
