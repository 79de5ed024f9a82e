// USART0 at 115200 baud, 8 data bits, no parity, one stop bit: the board's
// line to the host (through the board's USB serial chip).
//
// Principles:
//  - Received bytes are taken by the receive interrupt into a small queue, so
//    nothing is lost while a move runs; bytes with a framing error are noise
//    and are dropped.
//  - Waiting for a byte sleeps the CPU (idle mode) until an interrupt.
#pragma once

#include <stdint.h>

namespace firmware {

// Sets up USART0 (115200 baud with double speed) with its receive interrupt.
// Interrupts must be enabled afterwards.
void serial_init();

// Sends one byte, waiting for room in the transmit register.
void serial_put(uint8_t byte);

// Returns the next received byte, sleeping until one has come.
uint8_t serial_get();

} // namespace firmware
