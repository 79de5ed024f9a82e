// expect: what the end-to-end tests expect of the program, and the small
// checks and waits their files share -- the program's own texts, the modes of
// a fresh terminal, a wait for the idle loop, leaving through Esc, y.
#pragma once

#include "harness/harness.hpp"
#include "harness/syscalls.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <termios.h>

namespace harness {

// The program's texts, byte for byte.
namespace texts {
inline const std::string waiting_line = "Waiting for 'X' from Arduino (Arduino pluged in?)...";
inline const std::string waiting_message = "Waiting for key press.";
inline const std::string title = "*** Main menu plotter ***";
inline const std::string prompt = "Exit program (y/n)?";

// The menu's move-length line for `steps`, as written from column 10.
std::string move_text(long steps);
// Row 3 of the screen for move length `steps`: move_text behind nine blanks.
std::string move_line(long steps);
} // namespace texts

// Waits until `done` holds, looking every 2 ms, at most `p`.
bool eventually(const std::function<bool()>& done, Patience p = patience);

// The state of process `pid` as /proc/PID/stat gives it: 'S' asleep, 'R'
// running, 'T' stopped by a signal, 'Z' ended but not yet reaped; '?' if it
// cannot be read.
char process_state(int pid);
// The signal masks of process `pid` from /proc/PID/status ("SigIgn",
// "SigCgt", "SigBlk"): whether `sig` is in the named one.
bool in_signal_mask(int pid, const char* mask, int sig);

// True while process `pid` sleeps waiting for a key: in a read() of standard
// input, or in the exit prompt's ppoll() of it.
bool reading_keys(int pid);

// The modes of a fresh pseudo-terminal (read on its master): those of the
// program's terminal before it started.
termios fresh_modes();
// Success when `got` holds and equals `want` in every flag word and control
// character; else the first field that differs.
::testing::AssertionResult same_modes(const termios& want, const std::optional<termios>& got);

// How often `what` stands in `text` from offset `from` on.
std::size_t occurrences(const std::string& text, const std::string& what, std::size_t from = 0);

// Waits until the program has written the waiting message twice at or after
// `from`: the poll that was running at `from` has ended and its key, if it
// had one, has been acted on.
bool idle_passes(Host& host, std::size_t from);

// True while the program sits in a read of a key (reading_keys) under that
// read's own modes: canonical input and echo off. Where /proc does not show
// the program (proc_shows_program), the modes alone.
bool in_key_read(Host& host);

// Types `keys` once in_key_read holds, as a person's key meets the menu
// nearly always: between two reads the terminal has its start-up modes and
// would echo the key, and on a loaded machine that gap can last. Where no
// such read comes within the deadline the keys are typed all the same.
bool press(Host& host, std::string_view keys);

// Leaves through Esc, y: success when the prompt opens and the program then
// ends with status 0.
::testing::AssertionResult leave(Host& host);

// A table case's name (its `name` member), for the test's name.
template <class Case> std::string case_name(const ::testing::TestParamInfo<Case>& param) {
    return param.param.name;
}

// The names an end-to-end test file uses unqualified: `using namespace
// harness::prelude;` at the top of its anonymous namespace.
namespace prelude {
using namespace std::chrono_literals;
using harness::HostOptions;
using harness::Rig;
using harness::visible;
using Clock = std::chrono::steady_clock;
namespace keys = harness::keys;
namespace texts = harness::texts;
using harness::case_name;
using harness::fresh_modes;
using harness::idle_passes;
using harness::leave;
using harness::occurrences;
using harness::same_modes;
} // namespace prelude

} // namespace harness
