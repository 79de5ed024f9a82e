// The step commands; see commands.hpp.
#include "commands.hpp"

namespace firmware {

namespace {

constexpr uint8_t FirstCode = 13;
constexpr uint8_t LastCode = 24;

// Chunk of each code pair, from 13/14 on.
constexpr uint16_t Chunks[] = {10, 100, 1000, 1200, 10000, 1};
static_assert(sizeof(Chunks) / sizeof(Chunks[0]) * 2 == LastCode - FirstCode + 1,
              "one chunk per code pair");

} // namespace

uint16_t command_steps(uint8_t code) {
    if (code < FirstCode || code > LastCode) {
        return 0;
    }
    return Chunks[(code - FirstCode) / 2];
}

bool command_clockwise(uint8_t code) {
    return (code & 1u) == 0;
}

} // namespace firmware
