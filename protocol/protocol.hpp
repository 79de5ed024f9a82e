// The wire protocol between the host and the controller board, written once
// for the host, the board's firmware and the simulated board. It is C++14 and
// needs nothing but <stdint.h>, so that avr-g++ with avr-libc compiles it too.
//
// Single bytes travel in both directions; there is no framing, no line end
// and no checksum:
//  - board to host: ReadyByte once the board is ready, then exactly one
//    AcknowledgeByte for every step command, once the motor has moved; any
//    other byte is noise, which the host drops;
//  - host to board: step commands only, one byte each, from StepTable, never
//    more than one unacknowledged. The board ignores every other byte and
//    does not answer it.
#pragma once

#include <stdint.h>

namespace protocol {

// Sent by the board when it is ready, before anything else.
constexpr uint8_t ReadyByte = 'X';

// Sent by the board once for every step command; it carries no status.
constexpr uint8_t AcknowledgeByte = 'r';

// One row of the step command table: a chunk of motor steps and the command
// that asks for it in each direction.
struct StepRow {
    uint16_t chunk;           // motor steps
    uint8_t counterclockwise; // Cursor left: odd
    uint8_t clockwise;        // Cursor right: the counterclockwise code plus one
    bool sent;                // false: part of the command set, never sent by the host
};

// The step command table, in the order of its codes, 13 to 24. The host makes
// its moves of the chunks it sends alone, so the 10-step pair never goes out.
constexpr StepRow StepTable[] = {
    {10, 13, 14, false},  {100, 15, 16, true},   {1000, 17, 18, true},
    {1200, 19, 20, true}, {10000, 21, 22, true}, {1, 23, 24, true},
};
constexpr unsigned StepRows = sizeof(StepTable) / sizeof(StepTable[0]);

// The chunk that step command `code` asks for, in either direction; 0 when
// the byte is no step command.
static constexpr uint16_t step_chunk(uint8_t code) {
    for (unsigned i = 0; i < StepRows; ++i) {
        if (StepTable[i].counterclockwise == code || StepTable[i].clockwise == code) {
            return StepTable[i].chunk;
        }
    }
    return 0;
}

// Whether step command `code` turns clockwise; false for every other byte.
static constexpr bool step_clockwise(uint8_t code) {
    for (unsigned i = 0; i < StepRows; ++i) {
        if (StepTable[i].clockwise == code) {
            return true;
        }
    }
    return false;
}

} // namespace protocol
