// Firmware of the controller board: turns the host's one-byte step commands
// into STEP/DIR pulses for one stepper motor driver.
//
// After reset the board sets up the driver pins and the serial line, gives
// the driver its wake-up time and sends the ready byte "X". Then, for every
// byte from the host: a step command (13..24) moves the motor by its chunk in
// its direction and is answered, once the motor has moved, with one "r";
// any other byte is dropped without an answer.
#include "protocol/protocol.hpp"
#include "serial.hpp"
#include "settings.h"
#include "stepper.hpp"

#include <avr/interrupt.h>
#include <util/delay.h>

int main() {
    firmware::stepper_init();
    firmware::serial_init();
    sei();
    _delay_ms(DRIVER_WAKE_MS);
    firmware::serial_put(protocol::ReadyByte);

    for (;;) {
        uint8_t code = firmware::serial_get();
        uint16_t steps = protocol::step_chunk(code);
        if (steps == 0) {
            continue;
        }
        firmware::stepper_move(steps, protocol::step_clockwise(code));
        firmware::serial_put(protocol::AcknowledgeByte);
    }
}
