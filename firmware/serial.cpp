// USART0; see serial.hpp.
#include "serial.hpp"

#include "settings.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>

namespace firmware {

namespace {

constexpr uint32_t Baud = 115200;

// Divider for double speed (U2X0), rounded to the nearest: 16 at 16 MHz,
// which gives 117647 baud, 2.1 % fast and well within what the receiver of
// the USB serial chip accepts.
constexpr uint32_t Divider = (F_CPU + 4 * Baud) / (8 * Baud) - 1;
static_assert(Divider <= 4095, "F_CPU too high for the baud rate divider");

// The rate the divider gives must be within 3.5 % of Baud: the datasheets'
// largest total error of a receiver at double speed with 8 data bits is
// +3.53 % and -4.00 %.
constexpr uint32_t ActualBaud = F_CPU / (8 * (Divider + 1));
static_assert((ActualBaud > Baud ? ActualBaud - Baud : Baud - ActualBaud) * 1000 <= Baud * 35,
              "F_CPU gives no baud rate divider close enough to 115200");

// Received bytes not yet taken; QueueSize is a power of two.
constexpr uint8_t QueueSize = 16;
volatile uint8_t Queue[QueueSize];
volatile uint8_t QueueHead = 0; // next free slot, written by the interrupt
volatile uint8_t QueueTail = 0; // next byte to take, written by serial_get

} // namespace

void serial_init() {
    // U2X0 before the divider: the USART takes its bit time from both, and
    // libsimavr's emulated one computes it only when UBRR0 is written, so
    // this order gives it the real 85 us a byte; on a real chip the order
    // does not matter.
    UCSR0A = static_cast<uint8_t>(1u << U2X0);
    UBRR0 = static_cast<uint16_t>(Divider);
    UCSR0C = static_cast<uint8_t>((1u << UCSZ01) | (1u << UCSZ00));
    UCSR0B = static_cast<uint8_t>((1u << RXCIE0) | (1u << RXEN0) | (1u << TXEN0));
}

void serial_put(uint8_t byte) {
    while ((UCSR0A & (1u << UDRE0)) == 0) {
    }
    UDR0 = byte;
}

uint8_t serial_get() {
    SMCR = 0; // sleep mode idle: the USART and the timers keep running
    cli();
    while (QueueTail == QueueHead) {
        // Interrupts come back on with the instruction after sei, so a byte
        // that arrives now still wakes the sleep below.
        sleep_enable();
        sei();
        sleep_cpu();
        sleep_disable();
        cli();
    }
    uint8_t tail = QueueTail;
    uint8_t byte = Queue[tail];
    QueueTail = static_cast<uint8_t>((tail + 1) & (QueueSize - 1));
    sei();
    return byte;
}

} // namespace firmware

// One received byte: into the queue, unless it is garbled or the queue is full.
ISR(RX_VECTOR) {
    uint8_t status = UCSR0A; // must be read before UDR0
    uint8_t byte = UDR0;
    if ((status & (1u << FE0)) != 0) {
        return;
    }
    uint8_t head = firmware::QueueHead;
    uint8_t next = static_cast<uint8_t>((head + 1) & (firmware::QueueSize - 1));
    if (next == firmware::QueueTail) {
        return;
    }
    firmware::Queue[head] = byte;
    firmware::QueueHead = next;
}
