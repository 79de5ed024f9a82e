// The emulated board's edge trace; see trace.hpp.
#include "trace.hpp"

#include "board_models.hpp"
#include "chip.hpp"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <simavr/avr_ioport.h>
#include <simavr/avr_uart.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_avr_types.h>
#include <simavr/sim_interrupts.h>
#include <simavr/sim_io.h>
#include <simavr/sim_irq.h>
#include <simavr/sim_vcd_file.h>

namespace avrboard {

namespace {

// The interrupt vectors this board names in its summary and its VCD trace.
struct Vector {
    int number;
    const char* name;
};

// The board's chip's vectors of those names (board_models.hpp).
std::array<Vector, 3> named() {
    // Built anew on each call because the numbers come from Model, which depends on the board in
    // use.
    return {{{Model->step_vector, "TIMER1_COMPA"},
             {Model->keepout_vector, "TIMER1_COMPB"},
             {Model->rx_vector, "USART_RX"}}};
}

// Room for the interrupt vectors of every board's chip (0 is reset).
constexpr int VectorCount = 64;

// Null means no CSV was asked for; record() and on_tx() test it, so the callbacks need no other
// switch.
std::FILE* Csv = nullptr;
// Set only once avr_vcd_start has been called, so trace_finish never stops or closes a Vcd that
// was not set up.
bool VcdOn = false;
avr_vcd_t Vcd;

// Per vector: when its running interrupt began, its longest run and count.
avr_cycle_count_t Entered[VectorCount] = {};
std::uint64_t Longest[VectorCount] = {};
std::uint64_t Runs[VectorCount] = {};

// -1 equals neither level, so the first notification for a pin is recorded even when it reports
// low.
int StepLevel = -1;
int DirLevel = -1;

// One line of the CSV file, if there is one.
void record(const char* event, unsigned value) {
    if (Csv != nullptr) {
        std::fprintf(Csv, "%" PRIu64 ",%s,%u\n", static_cast<std::uint64_t>(Chip->cycle), event,
                     value);
    }
}

void on_step(avr_irq_t*, std::uint32_t value, void*) {
    int level = value != 0 ? 1 : 0;
    // A notification that repeats the level is no edge: values 0, 1, 1, 0 give the lines STEP,0
    // then STEP,1 then STEP,0.
    if (level != StepLevel) {
        StepLevel = level;
        record("STEP", static_cast<unsigned>(level));
    }
}

void on_dir(avr_irq_t*, std::uint32_t value, void*) {
    int level = value != 0 ? 1 : 0;
    if (level != DirLevel) {
        DirLevel = level;
        record("DIR", static_cast<unsigned>(level));
    }
}

void on_rx(avr_irq_t*, std::uint32_t value, void*) {
    record("RX", value & 0xFF);
}

void on_tx(avr_irq_t*, std::uint32_t value, void*) {
    record("TX", value & 0xFF);
    if (Csv != nullptr) {
        std::fflush(Csv);
    }
}

// The running IRQ of vector number (passed as param): 1 on entry, 0 on reti.
void on_running(avr_irq_t*, std::uint32_t value, void* param) {
    // The pointer holds the vector number itself and is never dereferenced; trace_attach registers
    // only 1 to VectorCount - 1, which keeps the array indexes in range.
    auto number = static_cast<int>(reinterpret_cast<std::uintptr_t>(param));
    if (value != 0) {
        Entered[number] = Chip->cycle;
        record("ISR", static_cast<unsigned>(number));
        return;
    }
    // Elapsed cycles, so interrupts nested inside this one count too. Entered at cycle 1000 and
    // left at 1120, the run is 120, and a Longest of 90 becomes 120.
    std::uint64_t run = Chip->cycle - Entered[number];
    if (run > Longest[number]) {
        Longest[number] = run;
    }
    // Counted on exit: an interrupt still running at trace_finish is in neither figure.
    Runs[number]++;
    record("RETI", static_cast<unsigned>(number));
}

// The IRQ of one pin of the chip.
avr_irq_t* pin_irq(Pin pin) {
    return avr_io_getirq(Chip, AVR_IOCTL_IOPORT_GETIRQ(pin.port), pin.bit);
}

} // namespace

// Chip and Model must be set up before this call, since the IRQs and vector numbers are taken from
// them.
bool trace_attach(Pin step, Pin dir, const char* csv_path, const char* vcd_path) {
    if (csv_path != nullptr) {
        Csv = std::fopen(csv_path, "w");
        if (Csv == nullptr) {
            std::fprintf(stderr, "avr-board: cannot write %s: %s\n", csv_path,
                         std::strerror(errno));
            return false;
        }
        std::fputs("cycle,event,value\n", Csv);
    }
    // Registered even without a CSV file: on_running has to gather the summary's figures in any
    // case.
    avr_irq_register_notify(pin_irq(step), on_step, nullptr);
    avr_irq_register_notify(pin_irq(dir), on_dir, nullptr);
    avr_irq_t* uart = avr_io_getirq(Chip, AVR_IOCTL_UART_GETIRQ('0'), 0);
    avr_irq_register_notify(uart + UART_IRQ_INPUT, on_rx, nullptr);
    avr_irq_register_notify(uart + UART_IRQ_OUTPUT, on_tx, nullptr);
    // Starts past reset and stops at the smaller bound: the chip's own vector count, or the size
    // of the per-vector arrays. With a vector_count of 26 it visits 1 to 25.
    for (int v = 1; v < Model->vector_count && v < VectorCount; v++) {
        avr_irq_t* irqs = avr_get_interrupt_irq(Chip, static_cast<std::uint8_t>(v));
        // libsimavr gives nullptr for a vector that no peripheral has registered.
        if (irqs != nullptr) {
            avr_irq_register_notify(irqs + AVR_INT_IRQ_RUNNING, on_running,
                                    reinterpret_cast<void*>(static_cast<std::uintptr_t>(v)));
        }
    }

    if (vcd_path != nullptr) {
        // Flushed every emulated millisecond.
        if (avr_vcd_init(Chip, vcd_path, &Vcd, 1000) != 0) {
            std::fprintf(stderr, "avr-board: cannot write %s\n", vcd_path);
            return false;
        }
        // Signals must be added before avr_vcd_start, which writes the file's header naming them.
        avr_vcd_add_signal(&Vcd, pin_irq(step), 1, "STEP");
        avr_vcd_add_signal(&Vcd, pin_irq(dir), 1, "DIR");
        avr_vcd_add_signal(&Vcd, uart + UART_IRQ_INPUT, 8, "RX_byte");
        avr_vcd_add_signal(&Vcd, uart + UART_IRQ_OUTPUT, 8, "TX_byte");
        for (const Vector& vector : named()) {
            avr_irq_t* irqs = avr_get_interrupt_irq(Chip, static_cast<std::uint8_t>(vector.number));
            if (irqs != nullptr) {
                avr_vcd_add_signal(&Vcd, irqs + AVR_INT_IRQ_RUNNING, 1, vector.name);
            }
        }
        avr_vcd_start(&Vcd);
        VcdOn = true;
    }
    return true;
}

void trace_finish() {
    for (const Vector& vector : named()) {
        // A vector that never completed a run gets no summary line.
        if (Runs[vector.number] > 0) {
            std::fprintf(stderr,
                         "avr-board: interrupt %s ran %" PRIu64 " times, longest %" PRIu64
                         " cycles\n",
                         vector.name, Runs[vector.number], Longest[vector.number]);
        }
    }
    if (VcdOn) {
        avr_vcd_stop(&Vcd);
        avr_vcd_close(&Vcd);
        VcdOn = false;
    }
    if (Csv != nullptr) {
        // fclose writes out what is still buffered, so a write error such as a full disk may first
        // show here.
        if (std::fclose(Csv) != 0) {
            std::perror("avr-board: closing the step trace");
        }
        // The callbacks stay registered, so a later event must find null rather than a closed
        // file.
        Csv = nullptr;
    }
}

} // namespace avrboard
