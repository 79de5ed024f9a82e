// expect: what the end-to-end tests expect of the program, and the small
// checks and waits their files share -- the program's own texts, the modes of
// a fresh terminal, a wait for the idle loop, leaving through Esc, y.
#pragma once

#include "harness/harness.hpp"
#include "harness/proc.hpp"
#include "harness/syscalls.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <termios.h>
#include <vector>

namespace harness {

// The named rows of a 24-row terminal: the move-length line of the menu, and
// the four rows the program keeps at the foot of any screen (rows - 4 to
// rows - 1).
namespace rows {
inline constexpr int move = 3;
inline constexpr int rule = 20;
inline constexpr int message = 21;
inline constexpr int prompt = 22;
inline constexpr int error = 23;
} // namespace rows

// The program's texts, byte for byte.
namespace texts {
inline const std::string waiting_line = "Waiting for 'X' from Arduino (Arduino pluged in?)...";
inline const std::string waiting_message = "Waiting for key press.";
inline const std::string title = "*** Main menu plotter ***";
inline const std::string prompt = "Exit program (y/n)?";
inline const std::string right_line = "Cursor right - move motor clockwise";
inline const std::string left_line = "Cursor left  - move motor counterclockwise";
inline const std::string esc_line = "Esc          - leave program";

// The errors, as they follow "Last error: " on the error row.
inline const std::string lost_connection = "Lost connection to the controller board";
inline const std::string write_failed = "write() of value failed!";
inline const std::string in_use = "init_serialport: Port is in use by another program";
inline const std::string unable_to_open = "init_serialport: Unable to open port ";
inline const std::string no_attributes = "init_serialport: Couldn't get term attributes";
inline const std::string attributes_not_set = "init_serialport: Couldn't set term attributes";

// The error row for `error`: "Last error: " and the error.
std::string error_line(std::string_view error);

// The menu's move-length line for `steps`, as written from column 10.
std::string move_text(long steps);
// Row 3 of the screen for move length `steps`: move_text behind nine blanks.
std::string move_line(long steps);
} // namespace texts

// The move lengths, in the order m walks them (from the last, back to the
// first).
inline constexpr long move_lengths[] = {1, 8, 16, 100, 1000, 1200, 10000};
// The move length that follows `steps` (a value of move_lengths).
long next_length(long steps);

// Waits until `done` holds, looking every 2 ms, at most `p`.
bool eventually(const std::function<bool()>& done, Patience p = patience);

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

// Waits until the first screen stands and the control loop polls: the
// waiting message on the message row, move length 1 on the menu.
bool first_screen(Host& host);

// Rows 1 to the rule row of a 24-row screen: the menu and everything the
// control loop leaves alone.
std::vector<std::string> top_rows(Host& host);

// Types m until the menu shows move length `steps`, each press once the last
// one shows; false if a press is not followed or the menu shows no length.
bool set_move_length(Host& host, long steps);

// The board got only step commands the host uses (15 to 24; the 10-step pair
// 13 and 14 is never sent) and never had two of them unanswered.
::testing::AssertionResult wire_clean(const boardsim::Status& s);

// A spin uses the whole window; a sleeping program next to nothing.
inline constexpr double cpu_bound = 0.25;
inline constexpr std::chrono::milliseconds cpu_window{1500};

// CPU seconds the program used in `window` of wall time, in which it was to
// sleep; -1 when it ended meanwhile. The window is the measurement, not a wait
// for an event.
double cpu_while_waiting(Host& host, std::chrono::milliseconds window = cpu_window);

// Leaves through Esc, y: success when the prompt opens and the program then
// ends with status 0.
::testing::AssertionResult leave(Host& host);
// Types y (no Enter) at the open exit prompt: success when the program then
// ends with status 0.
::testing::AssertionResult y_ends(Host& host);

// A table case's name (its `name` member), for the test's name.
template <class Case> std::string case_name(const ::testing::TestParamInfo<Case>& param) {
    return param.param.name;
}

// A table case (any type with a `name` to print) as gtest's messages name
// it. GoogleTest finds PrintTo by argument-dependent lookup, which sees a
// using-declaration but not a using-directive: a test file brings it into the
// namespace of its cases with `using harness::PrintTo;`.
template <class Case>
    requires requires(const Case& c, std::ostream& out) { out << c.name; }
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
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
namespace rows = harness::rows;
namespace texts = harness::texts;
using harness::case_name;
using harness::first_screen;
using harness::fresh_modes;
using harness::idle_passes;
using harness::leave;
using harness::occurrences;
using harness::same_modes;
} // namespace prelude

} // namespace harness
