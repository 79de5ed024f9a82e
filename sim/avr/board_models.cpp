// The boards avr-board emulates; see board_models.hpp.
#include "board_models.hpp"

#include <cstring>
#include <string>

namespace avrboard {

namespace {

// The boards (fuses and lock bits from arduino-core-avr's boards.txt, pins
// from the shields' schematics, vector numbers from the chips' datasheets).
// clang-format off
constexpr BoardModel Models[] = {
    {"uno", "Uno", "atmega328p", 0x7E00, 0x8000, 115200, 16, true, {'D', 2}, {'D', 5}, {'B', 0},
     "BCD", 2, 26, 11, 12, 18},
    {"mega2560", "Mega 2560", "atmega2560", 0x3E000, 0x40000, 115200, 16, true, {'F', 0},
     {'F', 1}, {'D', 7}, "ABCDEFGHJKL", 8, 57, 17, 18, 25},
    {"nano-old", "Nano (old boot loader)", "atmega328p", 0x7800, 0x8000, 57600, 16, false,
     {'D', 2}, {'D', 5}, {'B', 0}, "BCD", 2, 26, 11, 12, 18},
};
// clang-format on

} // namespace

const BoardModel* Model = &Models[0];

const BoardModel* board_model(const char* name) {
    for (const BoardModel& model : Models) {
        if (std::strcmp(model.name, name) == 0) {
            return &model;
        }
    }
    return nullptr;
}

const char* board_model_names() {
    static std::string names;
    if (names.empty()) {
        for (const BoardModel& model : Models) {
            names += names.empty() ? "" : "|";
            names += model.name;
        }
    }
    return names.c_str();
}

Coding boot_coding(const BoardModel& model) {
    return usart_coding(model.boot_baud, model.boot_ubrr, model.boot_double_speed);
}

} // namespace avrboard
