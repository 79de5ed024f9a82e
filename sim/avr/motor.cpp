// The stepper driver's side of the emulated board; see motor.hpp.
#include "motor.hpp"

#include "board_models.hpp"
#include "chip.hpp"

#include <cstring>

#include <simavr/avr_ioport.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_avr_types.h>
#include <simavr/sim_io.h>
#include <simavr/sim_irq.h>

namespace avrboard {

MotorCounts Motor{};
MotorPins Wiring{Model->step, Model->dir, Model->enable};

namespace {

int StepLevel = 0;
bool StepSeen = false;          // a rising edge has been seen
avr_cycle_count_t LastRise = 0; // cycle of the last rising STEP edge
avr_cycle_count_t LastFall = 0; // cycle of the last falling STEP edge
bool FallSeen = false;
avr_cycle_count_t LastDirChange = 0; // cycle of the last DIR change
bool DirChangePending = false;       // DIR changed since the last rising edge

// Lowers minimum to value, where 0 stands for "nothing measured yet".
void take_min(std::uint64_t& minimum, std::uint64_t value) {
    if (minimum == 0 || value < minimum) {
        minimum = value;
    }
}

// A new level of the STEP pin.
void on_step(avr_irq_t*, std::uint32_t value, void*) {
    int level = value != 0 ? 1 : 0;
    if (level == StepLevel) {
        return;
    }
    StepLevel = level;
    avr_cycle_count_t now = Chip->cycle;
    if (level == 1) {
        if (Motor.dir_level == 1) {
            Motor.pulses_dir_high++;
        } else {
            Motor.pulses_dir_low++;
        }
        if (StepSeen) {
            take_min(Motor.min_interval_ns, cycles_to_ns(now - LastRise));
        }
        if (FallSeen) {
            take_min(Motor.min_low_ns, cycles_to_ns(now - LastFall));
        }
        if (DirChangePending) {
            take_min(Motor.min_dir_setup_ns, cycles_to_ns(now - LastDirChange));
            DirChangePending = false;
        }
        LastRise = now;
        StepSeen = true;
    } else {
        take_min(Motor.min_high_ns, cycles_to_ns(now - LastRise));
        LastFall = now;
        FallSeen = true;
    }
}

// A new level of the DIR pin.
void on_dir(avr_irq_t*, std::uint32_t value, void*) {
    int level = value != 0 ? 1 : 0;
    if (level == Motor.dir_level) {
        return;
    }
    Motor.dir_level = level;
    avr_cycle_count_t now = Chip->cycle;
    if (StepSeen) {
        take_min(Motor.min_dir_hold_ns, cycles_to_ns(now - LastRise));
    }
    LastDirChange = now;
    DirChangePending = true;
}

// The IRQ of one pin of the chip.
avr_irq_t* pin_irq(Pin pin) {
    return avr_io_getirq(Chip, AVR_IOCTL_IOPORT_GETIRQ(pin.port), pin.bit);
}

} // namespace

bool parse_pin(const char* text, const char* ports, Pin& pin) {
    char port = text[0];
    if (port >= 'a' && port <= 'z') {
        port = static_cast<char>(port - 'a' + 'A');
    }
    if (port == '\0' || std::strchr(ports, port) == nullptr || text[1] < '0' || text[1] > '7' ||
        text[2] != '\0') {
        return false;
    }
    pin.port = port;
    pin.bit = text[1] - '0';
    return true;
}

void motor_attach(Pin step, Pin dir, Pin enable) {
    avr_irq_register_notify(pin_irq(step), on_step, nullptr);
    avr_irq_register_notify(pin_irq(dir), on_dir, nullptr);
    Wiring = MotorPins{step, dir, enable};
}

std::string pin_name(Pin pin) {
    return std::string(1, pin.port) + std::to_string(pin.bit);
}

const char* motor_enable() {
    avr_ioport_state_t state{};
    if (Chip == nullptr ||
        avr_ioctl(Chip, AVR_IOCTL_IOPORT_GETSTATE(Wiring.enable.port), &state) != 0 ||
        ((state.ddr >> Wiring.enable.bit) & 1) == 0) {
        return "input";
    }
    return ((state.port >> Wiring.enable.bit) & 1) != 0 ? "1" : "0";
}

} // namespace avrboard
