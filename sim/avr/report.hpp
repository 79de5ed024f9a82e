// What the emulated board tells about itself: a status file rewritten after
// every ready and acknowledge byte the firmware sends (and at each change of
// the board's state), and a summary on stderr at the end.
//
// The status file holds one "name=value" per line:
//   board              the board emulated (--board)
//   step_pin, dir_pin, enable_pin
//                      the pins the driver is wired to, as "F0"
//   state              waiting (for the host to open the port), running,
//                      halted or crashed (the firmware stopped), stopped
//   host               waiting, open or closed
//   cycles             emulated CPU cycles since the chip started
//   emulated_us        the same in emulated microseconds
//   wall_us            wall-clock microseconds since the chip started
//   idle_wall_us       of them, spent asleep while the firmware waited for a byte
//   sleep_cycles       of the cycles, those the chip slept; the others it ran
//   bytes_in           bytes from the host handed to the USART
//   ready, acks        "X" and "r" bytes from the firmware
//   other_out          any other byte from the firmware
//   pulses_dir_low     STEP pulses with DIR low at their rising edge
//   pulses_dir_high    STEP pulses with DIR high at their rising edge
//   dir                the DIR level now
//   enable             the driver's enable input: 0 or 1 as the chip drives
//                      it, or input while it does not
//   min_high_ns, min_low_ns, min_interval_ns, min_dir_setup_ns, min_dir_hold_ns
//                      the shortest STEP high time, STEP low time, time
//                      between rising edges, DIR setup and DIR hold time
//                      (0: not measured yet)
//   resets             resets of the chip after its start (by the port's
//                      opening with a boot loader, by the watchdog)
//   spm_refused        page erases and writes refused in the locked boot section
//   boot_out           bytes the boot loader sent (ready, acks and other_out
//                      count only the firmware's)
// With a USB chip (--usb-chip), also:
//   dtr_resets         resets of the chip made by DTR going from off to on
//   dtr, rts           the modem control lines as the host set them (0, 1)
//   coding             the host's line coding, as "115200 8 n 1"
//   latency            the FT232 latency timer in ms (missing until told)
//   garbled_in         bytes from the host that the chip's USART did not take
//                      as sent (the host's coding not the board's)
//   garbled_out        bytes from the firmware that the USB chip did not take
//                      as sent
// and it is rewritten whenever one of those changes, and when the host opens
// or closes the port.
// It is written to a temporary file beside it and renamed into place, so a
// reader always sees a whole report.
#pragma once

namespace avrboard {

// The status file, or nullptr for none.
extern const char* ReportPath;

// The board's state as the report names it.
extern const char* BoardState;

// Rewrites the status file, if there is one.
void report_write();

// Writes the pulse and byte counts and the emulation's speed to stderr.
void report_summary();

} // namespace avrboard
