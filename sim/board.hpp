// boardsim: a simulated controller board on a pseudo-terminal.
//
// The board links the slave side of a fresh pty at a path, where the host
// opens it as it would open the real board's serial device, and speaks the
// board's side of the wire protocol:
//  - the line starts in the modes of a fresh serial device (cooked, echo on),
//    so the host must make it raw itself;
//  - every time the host opens the line (a real board resets when its port
//    opens), it waits the boot delay and until the host has set the line (or,
//    if it never does, as long as a real board takes to boot), then sends its
//    noise bytes and the ready byte 'X';
//  - it answers every step command 13..24 with one 'r', after the time the
//    motor takes at the configured step rate, and keeps the motor's position;
//  - any other byte is logged as unexpected and gets no answer.
// It records every byte in both directions and the highest number of step
// commands that were ever unanswered at once (more than 1 is a host fault).
//
// Each board runs on a thread of its own; every function here is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace boardsim {

struct Options {
    std::string link;                 // path of the symlink to the pty slave (required)
    unsigned boot_ms = 0;             // delay from each open of the line to the noise and 'X'
    double steps_per_second = 0;      // motor speed; 0 answers every command at once
    std::vector<unsigned char> noise; // bytes sent before 'X', as given
    unsigned noise_random = 0;        // then this many pseudo-random bytes, never 'X'
    unsigned noise_seed = 1;          // seed of the pseudo-random bytes
    bool send_ready = true;           // false: never send 'X'
    long spurious_x_on = -1;          // send a stray 'X' while command N (1-based) runs
    unsigned spurious_noise = 0;      // and this many noise bytes after it, never 'X' or 'r'
    long vanish_after = -1;           // unplug after N step commands (-1: never); N = 0:
                                      // once the host has read the ready byte
    bool vanish_mid_command = false;  // false: once the host has read the 'r' of command N;
                                      // true: on receiving command N + 1, unanswered
    std::string log_path;             // "" no log, "-" stderr, else a file (truncated)
    bool raw_line = false;            // start the line raw at 115200 baud instead of in the
                                      // modes of a fresh serial device, and send 'X' without
                                      // waiting for the host to set the line
    bool reset_on_settings = false;   // the line's host holds the line open for good (a virtual
                                      // machine's serial device): each burst of line settings
                                      // it makes counts as an open, the boot ending
                                      // settings_quiet_ms after the last one
    unsigned settings_quiet_ms = 150; // with reset_on_settings
};

// What the board has seen and done so far.
struct Status {
    std::vector<unsigned char> received; // every byte from the host, in order
    std::vector<unsigned char> sent;     // every byte written to the host, in order
    long position = 0;                   // motor position in steps, clockwise positive
    long commands = 0;                   // step commands received while ready
    long answered = 0;                   // 'r' sent
    long unexpected = 0;                 // bytes outside the table or before the boot ended
    int outstanding = 0;                 // step commands received and not yet answered
    int max_outstanding = 0;             // the most that were ever unanswered at once
    unsigned opens = 0;                  // times the host opened the line (with
                                         // reset_on_settings: bursts of its settings)
    unsigned readies = 0;                // ready bytes sent after a boot (stray ones not counted)
    bool host_open = false;              // the host holds the line open now
    bool vanished = false;               // the line is gone (unplugged or stopped)
};

struct Board;

// Creates the pty, links it and starts the board's thread; nullptr on failure
// (the reason goes to stderr).
Board* start(const Options& options);

// Stops the thread, closes the line, removes the link and frees the board.
void stop(Board* board);

// Unplugs the board now: closes the line and removes the link, as pulling the
// USB cable does. The status stays readable until stop().
void unplug(Board* board);

// A copy of the board's status.
Status status(Board* board);

std::vector<unsigned char> received(Board* board);
long position(Board* board);
long commands(Board* board);
int max_outstanding(Board* board);
unsigned opens(Board* board);

// The pty slave's own path (/dev/pts/N).
std::string slave_path(Board* board);

// Everything the board logged so far, one event a line (kept in memory
// whatever log_path says).
std::string log_text(Board* board);

// Waits until `done` holds for the status, at most `deadline`; the result of
// the last check. `done` runs under the board's lock: it must not call the
// functions above.
bool wait_for(Board* board, const std::function<bool(const Status&)>& done,
              std::chrono::milliseconds deadline);

// Shorthands of wait_for.
bool wait_received(Board* board, std::size_t count, std::chrono::milliseconds deadline);
bool wait_opened(Board* board, std::chrono::milliseconds deadline, unsigned times = 1);
bool wait_answered(Board* board, long count, std::chrono::milliseconds deadline);
bool wait_vanished(Board* board, std::chrono::milliseconds deadline);

} // namespace boardsim
