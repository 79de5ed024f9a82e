// The move length and the execution of moves; see move.hpp.
#include "control/move.hpp"

#include "console/screen.hpp"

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

std::int32_t InitialChunk(std::int64_t length) {
    std::int32_t chunk = 1;
    if (length > 99) {
        chunk = 100;
    }
    if (length > 999) {
        chunk = 1000;
    }
    if (length > 1199) {
        chunk = 1200;
    }
    if (length > 9999) {
        chunk = 10000;
    }
    return chunk;
}

std::int32_t FitChunk(std::int32_t chunk, std::int64_t remaining) {
    // More than 9999 steps to go keeps the chunk as it was.
    if (remaining <= 9999) {
        chunk = 1200;
    }
    if (remaining <= 1199) {
        chunk = 1000;
    }
    if (remaining <= 999) {
        chunk = 100;
    }
    if (remaining <= 99) {
        chunk = 1;
    }
    return chunk;
}

void ToggleMoveLength() {
    MoveLength = NextMoveLength(MoveLength);
    console::PrintMenue_01(MoveLength);
}

void MoveMotor(serial::Direction direction) {
    std::int32_t chunk = InitialChunk(MoveLength);
    std::int32_t progress = 0;
    while (static_cast<std::int64_t>(progress) < MoveLength) {
        std::int64_t remaining = MoveLength - static_cast<std::int64_t>(progress);
        chunk = FitChunk(chunk, remaining);
        serial::sendport(serial::StepCode(chunk, direction));
        progress += chunk;
    }
}

} // namespace control
