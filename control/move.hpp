// The move length and the execution of moves.
//
// The move length is how many motor steps one press of a cursor key moves; m
// advances it through 1, 8, 16, 100, 1000, 1200, 10000 and back to 1. A move
// goes to the board as step commands of 10000, 1200, 1000, 100 and 1 steps,
// largest first, each acknowledged before the next is written.
#pragma once

#include "link/port.hpp"

#include <cstdint>

namespace control {

// The current move length in motor steps; only ToggleMoveLength writes it.
extern std::int64_t MoveLength;

// The move length that follows `length` in the cycle (1 for a value not in it).
std::int64_t NextMoveLength(std::int64_t length);

// Advances the move length one place along the cycle and redraws the menu.
void ToggleMoveLength();

// Moves the motor by the move length in `direction`, one step command per
// chunk, each waited for.
void MoveMotor(serial::Direction direction);

} // namespace control
