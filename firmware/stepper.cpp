// The stepper motor; see stepper.hpp.
#include "stepper.hpp"

#include "pins.hpp"
#include "profile.hpp"
#include "settings.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <util/delay.h>

namespace firmware {

const profile::RampTable RampTicks PROGMEM = profile::make_ramp();

namespace {

using profile::Prescaler;

// Clock select bits of TCCR1B for the prescaler.
constexpr uint8_t ClockSelect = Prescaler == 1     ? (1u << CS10)
                                : Prescaler == 8   ? (1u << CS11)
                                : Prescaler == 64  ? ((1u << CS11) | (1u << CS10))
                                : Prescaler == 256 ? (1u << CS12)
                                                   : ((1u << CS12) | (1u << CS10));

// Ticks from the start of a move to its first compare match: DIR_SETUP_US,
// rounded up, and at least the keep-out.
constexpr uint32_t SetupTicksWanted =
    (static_cast<uint32_t>(DIR_SETUP_US) * (F_CPU / 1000000UL) + Prescaler - 1) / Prescaler;
constexpr uint16_t SetupTicks = static_cast<uint16_t>(
    SetupTicksWanted > profile::KeepOutTicks + 1u ? SetupTicksWanted : profile::KeepOutTicks + 1u);

constexpr uint8_t ReceiveInterrupt = static_cast<uint8_t>(1u << RXCIE0);

// The running move, shared with the step interrupt.
volatile uint16_t PulsesLeft = 0; // rising edges still to make
volatile uint16_t NextA = 0;      // OCR1A and OCR1B for the interval after the
volatile uint16_t NextB = 0;      // next edge, computed ahead by the main loop
volatile uint8_t NextDue = 0;     // the step interrupt has taken NextA/NextB
volatile uint8_t MoveOver = 0;    // set when the rest after the last edge ends

// Of the cruise: whole ticks of an interval at the top rate, and the rest of
// the tick rate; the remainders add up in CruiseRest so that the cruise's
// edges stay within half a tick of their exact times (a Bresenham sum).
constexpr uint16_t CruiseWhole = static_cast<uint16_t>(profile::TickRate / profile::Top);
constexpr uint32_t CruiseRemainder = profile::TickRate % profile::Top;
uint32_t CruiseRest = 0; // the main loop's alone

// Ticks of the interval that begins at the edge edge of a move of steps
// edges (edge < steps; after the last edge, the rest at the slowest rate).
uint16_t interval_after(uint16_t edge, uint16_t steps) {
    uint16_t last = static_cast<uint16_t>(steps - 1);
    if (edge >= last) {
        return profile::SlowTicks;
    }
    uint16_t to_end = static_cast<uint16_t>(last - 1 - edge);
    uint16_t from_end = edge < to_end ? edge : to_end;
    if (static_cast<uint32_t>(from_end) + 1 <= profile::RampSteps) {
        return pgm_read_word(&RampTicks.ticks[from_end]);
    }
    uint16_t ticks = CruiseWhole;
    CruiseRest += CruiseRemainder;
    if (CruiseRest >= profile::Top) {
        CruiseRest -= profile::Top;
        ticks++;
    }
    return ticks;
}

// Hands the step interrupt the interval of ticks for its next edge, with
// the start of its keep-out.
void set_next(uint16_t ticks) {
    uint16_t a = static_cast<uint16_t>(ticks - 1);
    uint16_t b = static_cast<uint16_t>(ticks - 1 - profile::KeepOutTicks);
    cli();
    NextA = a;
    NextB = b;
    NextDue = 0;
    sei();
}

// Runs a move of steps edges whose timer has started: computes each
// interval while the one before runs, and sleeps until the move is over.
void run_move(uint16_t steps) {
    uint16_t edge = 0; // the edge whose interval the interrupt holds next
    SMCR = 0;          // sleep mode idle: the USART and the timers keep running
    cli();
    while (MoveOver == 0) {
        if (NextDue != 0) {
            sei();
            edge++;
            set_next(interval_after(edge, steps));
            cli();
            continue;
        }
        sleep_enable();
        sei();
        sleep_cpu();
        sleep_disable();
        cli();
    }
    sei();
}

} // namespace

void stepper_init() {
    pins_init();
    // Timer 1 in CTC mode. Its clock runs for a moment here so that the mode
    // is taken at once (libsimavr's emulated timer takes it only then).
    TCCR1A = 0;
    TCCR1B = static_cast<uint8_t>((1u << WGM12) | ClockSelect);
    TCCR1B = 0;
}

void stepper_move(uint16_t steps, bool clockwise) {
    if (steps == 0) {
        return;
    }
    // The receive interrupt stays off until the first pulse is over.
    UCSR0B = static_cast<uint8_t>(UCSR0B & ~ReceiveInterrupt);
    set_direction(clockwise);

    PulsesLeft = steps;
    MoveOver = 0;
    CruiseRest = profile::Top / 2;
    set_next(interval_after(0, steps));

    // Timer 1 in CTC mode, stopped; the first match after the DIR set-up.
    TIMSK1 = 0;
    TCCR1B = static_cast<uint8_t>(1u << WGM12);
    TCCR1A = 0;
    TCNT1 = 0;
    OCR1A = static_cast<uint16_t>(SetupTicks - 1);
    OCR1B = 0xFFFF; // no keep-out before the first edge: it is on already
    TIFR1 = static_cast<uint8_t>((1u << OCF1A) | (1u << OCF1B));
    TIMSK1 = static_cast<uint8_t>((1u << OCIE1A) | (1u << OCIE1B));
    TCCR1B = static_cast<uint8_t>((1u << WGM12) | ClockSelect);

    run_move(steps);
}

} // namespace firmware

// End of an interval: the next STEP pulse, or the end of the move. STEP
// rises first, at a fixed cycle after the match; the interval that begins
// with it is loaded before the pulse, long before the counter gets there.
ISR(STEP_VECTOR) {
    using namespace firmware;
    uint16_t left = PulsesLeft;
    if (left == 0) {
        // The rest after the last edge is over.
        TCCR1B = 0;
        TIMSK1 = 0;
        UCSR0B = static_cast<uint8_t>(UCSR0B | ReceiveInterrupt);
        MoveOver = 1;
        return;
    }
    step_high();
    OCR1A = NextA;
    OCR1B = NextB;
    _delay_us(STEP_PULSE_US);
    step_low();
    PulsesLeft = static_cast<uint16_t>(left - 1);
    NextDue = 1;
    UCSR0B = static_cast<uint8_t>(UCSR0B | ReceiveInterrupt);
}

// The keep-out before the next edge begins.
ISR(KEEPOUT_VECTOR) {
    UCSR0B = static_cast<uint8_t>(UCSR0B & ~firmware::ReceiveInterrupt);
}
