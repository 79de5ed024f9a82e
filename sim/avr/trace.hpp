// The emulated board's edge trace: the cycle (of the 16 MHz clock) of every
// STEP and DIR edge, of every byte on the serial line and of every entry into
// and exit from an interrupt, kept as a CSV file and as libsimavr's VCD trace
// on request, and the longest run of each interrupt for the summary.
//
// The CSV file has the header "cycle,event,value" and one line per event:
//   STEP,0|1   DIR,0|1      a new level of the pin
//   RX,byte                 a byte from the host handed to the USART
//   TX,byte                 a byte from the firmware leaving the USART
//   ISR,vector  RETI,vector the firmware enters and leaves an interrupt
// Lines are in the order of their cycles; the file is flushed after every
// byte the firmware sends, so a reader who has seen a byte on the line finds
// everything up to it in the file.
//
// The VCD file (GTKWave, PulseView) holds STEP, DIR, the bytes in and out of
// the USART (8-bit signals: libsimavr's USART does not drive the RX and TX
// pins bit by bit) and whether the step timer's interrupts run. libsimavr
// flushes it on a timer of the emulated chip, so with a VCD trace the chip
// never idles and the board keeps a core busy while it waits for the host.
#pragma once

#include "motor.hpp"

namespace avrboard {

// Starts recording on the loaded chip: into csv_path and vcd_path when they
// are not nullptr, the interrupt figures always; false (said on stderr) when
// a file cannot be opened.
bool trace_attach(Pin step, Pin dir, const char* csv_path, const char* vcd_path);

// Writes the interrupts' longest runs to stderr, flushes and closes the files.
void trace_finish();

} // namespace avrboard
