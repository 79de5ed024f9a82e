// The move length and the execution of moves; see move.hpp.
#include "control/move.hpp"

#include "console/screen.hpp"
#include "protocol/protocol.hpp"

namespace control {

std::int64_t MoveLength = 1;

std::int64_t NextMoveLength(std::int64_t length) {
    switch (length) {
    case 1:
        return 8;
    case 8:
        return 16;
    case 16:
        return 100;
    case 100:
        return 1000;
    case 1000:
        return 1200;
    case 1200:
        return 10000;
    default:
        return 1;
    }
}

namespace {

// The chunk for the next step command: the largest chunk of the step command
// table that the host sends and that does not overshoot the `remaining` steps,
// so that the chunks of a move come largest first and add up to exactly its
// length. Never less than 1, so that every move comes to an end.
std::int64_t FittingChunk(std::int64_t remaining) {
    std::int64_t chunk = 1;
    for (const protocol::StepRow& row : protocol::StepTable) {
        if (row.sent && row.chunk <= remaining && row.chunk > chunk) {
            chunk = row.chunk;
        }
    }
    return chunk;
}

} // namespace

void ToggleMoveLength() {
    MoveLength = NextMoveLength(MoveLength);
    console::PrintMenue_01(MoveLength);
}

void MoveMotor(serial::Direction direction) {
    for (std::int64_t progress = 0; progress < MoveLength;) {
        std::int64_t chunk = FittingChunk(MoveLength - progress);
        serial::sendport(serial::StepCode(chunk, direction));
        progress += chunk;
    }
}

} // namespace control
