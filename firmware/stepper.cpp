// The stepper motor; see stepper.hpp.
#include "stepper.hpp"

#include "pins.hpp"
#include "settings.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <util/delay.h>

static_assert(STEP_RATE >= 1 && STEP_RATE <= 40000, "STEP_RATE is 1 to 40000 steps per second");
static_assert(STEP_PULSE_US >= 1, "STEP_PULSE_US is at least 1");
static_assert(1000000UL / STEP_RATE >= 2UL * STEP_PULSE_US + 5,
              "the step period must hold the STEP pulse, an equally long low time and 5 us");
static_assert(DIR_SETUP_US >= 1, "DIR_SETUP_US is at least 1");

namespace firmware {

namespace {

// CPU cycles in one step period.
constexpr uint32_t PeriodCycles = F_CPU / STEP_RATE;

// Timer 1 clock divider: the smallest that fits one period in 16 bits.
constexpr uint16_t Prescaler = PeriodCycles <= 65536UL         ? 1
                               : PeriodCycles / 8 <= 65536UL   ? 8
                               : PeriodCycles / 64 <= 65536UL  ? 64
                               : PeriodCycles / 256 <= 65536UL ? 256
                                                               : 1024;

// Clock select bits of TCCR1B for Prescaler.
constexpr uint8_t ClockSelect = Prescaler == 1     ? (1u << CS10)
                                : Prescaler == 8   ? (1u << CS11)
                                : Prescaler == 64  ? ((1u << CS11) | (1u << CS10))
                                : Prescaler == 256 ? (1u << CS12)
                                                   : ((1u << CS12) | (1u << CS10));

// Timer 1 ticks in one step period.
constexpr uint32_t PeriodTicks = PeriodCycles / Prescaler;
static_assert(PeriodTicks >= 2 && PeriodTicks <= 65536UL, "step period out of Timer 1's range");

// Set by the compare interrupt at the end of each step period.
volatile uint8_t PeriodOver = 0;

// Sleeps until the compare interrupt ends the running step period.
void wait_period_end() {
    SMCR = 0; // sleep mode idle: the USART and the timers keep running
    cli();
    while (PeriodOver == 0) {
        sleep_enable();
        sei();
        sleep_cpu();
        sleep_disable();
        cli();
    }
    PeriodOver = 0;
    sei();
}

} // namespace

void stepper_init() {
    pins_init();
}

void stepper_move(uint16_t steps, bool clockwise) {
    if (steps == 0) {
        return;
    }
    set_direction(clockwise);
    _delay_us(DIR_SETUP_US);

    // Timer 1 in CTC mode: a compare match every PeriodTicks from now on.
    TIMSK1 = 0;
    TCCR1A = 0;
    TCCR1B = static_cast<uint8_t>((1u << WGM12) | ClockSelect);
    OCR1A = static_cast<uint16_t>(PeriodTicks - 1);
    TCNT1 = 0;
    PeriodOver = 0;
    TIFR1 = static_cast<uint8_t>(1u << OCF1A);
    TIMSK1 = static_cast<uint8_t>(1u << OCIE1A);

    for (; steps > 0; --steps) {
        step_high();
        _delay_us(STEP_PULSE_US);
        step_low();
        wait_period_end();
    }

    TCCR1B = 0;
    TIMSK1 = 0;
}

} // namespace firmware

// End of a step period.
ISR(TIMER1_COMPA_vect) {
    firmware::PeriodOver = 1;
}
