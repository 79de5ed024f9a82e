// The shared expectations of the end-to-end tests.
#include "expect.hpp"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <ios>
#include <iterator>
#include <stdlib.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace harness {

namespace texts {

// Holds what the end-to-end tests expect of the program's screen, terminal modes, processor use,
// exit and bytes to the board. The texts functions build the exact rows that the screen checks
// look for. Keys that depend on the program's state go through press, which first uses in_key_read
// to wait until the program is reading keys; leave and y_ends build on it to end the program.
// Checks with several ways to fail return an AssertionResult that says which one it was.
std::string move_text(long steps) {
    return "M            - toggle move length, current value = " + std::to_string(steps) +
           " step(s)";
}

std::string move_line(long steps) {
    return "         " + move_text(steps);
}

std::string error_line(std::string_view error) {
    return "Last error: " + std::string(error);
}

} // namespace texts

// Follows the table's order and wraps: the last length, and also one not in the table, lead to the
// first.
long next_length(long steps) {
    const long* at = std::find(std::begin(move_lengths), std::end(move_lengths), steps);
    return at == std::end(move_lengths) || at + 1 == std::end(move_lengths) ? move_lengths[0]
                                                                            : *(at + 1);
}

bool eventually(const std::function<bool()>& done, Patience p) {
    auto until = std::chrono::steady_clock::now() + p;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            // The sleep may have overrun the deadline, so the condition gets one last look. done
            // therefore runs at least once, even with no patience at all.
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A snapshot: it tells where the process sleeps at this instant, so callers that need to wait poll
// it through eventually.
bool reading_keys(int pid) {
    // read(0, ...) in a key poll or a key read; a ppoll() of one descriptor
    // under a signal mask where the exit prompt sleeps on standard input (the
    // program polls its serial line with poll(), which passes no mask).
    std::optional<SysCall> call = sleeping_call(pid);
    return call && (is_read(*call, 0) || is_masked_ppoll(*call, 1));
}

termios fresh_modes() {
    termios t{};
    // A new pseudo-terminal carries the system's default modes. O_NOCTTY keeps it from becoming
    // the test's controlling terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(tcgetattr(master, &t), 0);
    close(master);
    return t;
}

::testing::AssertionResult same_modes(const termios& want, const std::optional<termios>& got) {
    if (!got) {
        return ::testing::AssertionFailure() << "the terminal's modes could not be read";
    }
    // want is the state before the start and is printed second; flags are shown in hexadecimal so
    // single bits can be compared.
    auto fail = [](const char* what, unsigned long a, unsigned long b) {
        return ::testing::AssertionFailure()
               << what << " is " << std::hex << b << ", was " << a << " before the start";
    };
    if (want.c_iflag != got->c_iflag)
        return fail("c_iflag", want.c_iflag, got->c_iflag);
    if (want.c_oflag != got->c_oflag)
        return fail("c_oflag", want.c_oflag, got->c_oflag);
    if (want.c_cflag != got->c_cflag)
        return fail("c_cflag", want.c_cflag, got->c_cflag);
    if (want.c_lflag != got->c_lflag)
        return fail("c_lflag", want.c_lflag, got->c_lflag);
    for (std::size_t i = 0; i < NCCS; ++i) {
        if (want.c_cc[i] != got->c_cc[i]) {
            return ::testing::AssertionFailure()
                   << "c_cc[" << i << "] is " << int(got->c_cc[i]) << ", was " << int(want.c_cc[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

std::size_t occurrences(const std::string& text, const std::string& what, std::size_t from) {
    std::size_t n = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa". what must not be empty, since the
    // search moves on by its length.
    for (std::size_t at = text.find(what, from); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

bool idle_passes(Host& host, std::size_t from) {
    std::size_t first = 0;
    // Searching again from one past the first match makes the second a separate, later one, so the
    // message must have been written twice after from.
    return host.wait_raw(texts::waiting_message, from, patience, &first) &&
           host.wait_raw(texts::waiting_message, first + 1);
}

bool in_key_read(Host& host) {
    // Where /proc shows an emulator rather than the program, the modes alone.
    std::optional<termios> m = host.modes();
    // Both canonical input and echo must be off; either one still set means the terminal is not in
    // the mode for single keys.
    return (!proc_shows_program() || reading_keys(host.pid())) && m &&
           (m->c_lflag & (ICANON | ECHO)) == 0;
}

bool press(Host& host, std::string_view keys) {
    // The result is dropped on purpose: the keys are sent even if the wait runs out, and the
    // caller's next check then shows the failure.
    static_cast<void>(eventually([&host] { return in_key_read(host); }));
    return host.send(keys);
}

bool first_screen(Host& host) {
    return host.wait_row(rows::message, texts::waiting_message) &&
           host.wait_row(rows::move, texts::move_line(1));
}

std::vector<std::string> top_rows(Host& host) {
    std::vector<std::string> rows;
    // Screen rows count from 1, so element 0 of the result is row 1; the rule's own row is
    // included.
    for (int y = 1; y <= rows::rule; ++y) {
        rows.push_back(host.row(y));
    }
    return rows;
}

bool set_move_length(Host& host, long steps) {
    // One press per table entry is enough to come round to the start. A length the table lacks
    // therefore ends in false instead of looping on.
    for (std::size_t presses = 0; presses < std::size(move_lengths); ++presses) {
        std::string shown = host.row(rows::move);
        const long* now =
            std::find_if(std::begin(move_lengths), std::end(move_lengths),
                         [&](long length) { return shown == texts::move_line(length); });
        if (now == std::end(move_lengths)) {
            return false;
        }
        if (*now == steps) {
            return true;
        }
        std::string next = texts::move_line(next_length(*now));
        // Waits for the new length to be shown before the next press, so each pass reads a settled
        // row and not the one from before the key.
        if (!host.send("m") ||
            !host.wait_screen([&](const Screen& s) { return s.row(rows::move) == next; })) {
            return false;
        }
    }
    return host.row(rows::move) == texts::move_line(steps);
}

::testing::AssertionResult wire_clean(const boardsim::Status& s) {
    for (std::size_t i = 0; i < s.received.size(); ++i) {
        // 15 and 24 are both accepted. An empty record passes, so a test that expects commands
        // must check their number itself.
        if (s.received[i] < 15 || s.received[i] > 24) {
            return ::testing::AssertionFailure()
                   << "byte " << i << " to the board is " << int(s.received[i])
                   << ", no step command; all: " << visible(s.received);
        }
    }
    if (s.max_outstanding > 1) {
        return ::testing::AssertionFailure()
               << s.max_outstanding << " step commands were unanswered at once";
    }
    return ::testing::AssertionSuccess();
}

double cpu_while_waiting(Host& host, std::chrono::milliseconds window) {
    double before = host.cpu_seconds();
    std::this_thread::sleep_for(window);
    // Checked after the window: a program that ended meanwhile would otherwise look as if it had
    // used hardly any processor time.
    if (!host.running() || before < 0) {
        return -1;
    }
    return host.cpu_seconds() - before;
}

::testing::AssertionResult leave(Host& host) {
    // Taken before Esc is sent, so a prompt from earlier in the output cannot satisfy the wait.
    std::size_t from = host.raw_size();
    if (!press(host, keys::esc) || !host.wait_raw(texts::prompt, from)) {
        return ::testing::AssertionFailure() << "Esc opened no prompt";
    }
    return y_ends(host);
}

::testing::AssertionResult y_ends(Host& host) {
    if (!press(host, "y")) {
        return ::testing::AssertionFailure() << "y could not be typed";
    }
    auto ended = host.wait_exit();
    if (!ended) {
        return ::testing::AssertionFailure() << "the program did not end after y";
    }
    // Only a normal exit with status 0 passes; an end by a signal fails even if code happens to be
    // 0.
    if (!ended->exited || ended->code != 0) {
        return ::testing::AssertionFailure()
               << "ended with status " << ended->code << ", signal " << ended->signal;
    }
    return ::testing::AssertionSuccess();
}

} // namespace harness
