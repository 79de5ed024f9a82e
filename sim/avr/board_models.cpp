// The boards avr-board emulates; see board_models.hpp.
#include "board_models.hpp"

#include "board_table.h"
#include "chip.hpp"

#include <cstring>
#include <string>

namespace avrboard {

namespace {

// The boards, from the board table (fuses and lock bits from
// arduino-core-avr's boards.txt, pins from the shields' schematics, vector
// numbers from the chips' datasheets).
constexpr BoardModel Models[] = {BOARD_TABLE_EMULATED};

// The emulated chip has one clock for every board.
constexpr bool one_clock() {
    for (const BoardModel& model : Models) {
        if (model.clock != ChipFrequency) {
            return false;
        }
    }
    return true;
}
static_assert(one_clock(), "a board of the table has a clock other than the emulator's");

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

std::string board_model_pins(Pin BoardModel::* pin) {
    std::string pins;
    for (const BoardModel& model : Models) {
        pins += pins.empty() ? "" : ", ";
        pins += pin_name(model.*pin) + " on " + model.name;
    }
    return pins;
}

Coding boot_coding(const BoardModel& model) {
    return usart_coding(model.boot_baud, model.boot_ubrr, model.boot_double_speed);
}

} // namespace avrboard
