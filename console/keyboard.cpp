// The keyboard; see keyboard.hpp for its principles.
#include "console/keyboard.hpp"

#include "console/signals.hpp"
#include "posix/hangup.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <termios.h>

namespace console {

std::int32_t KeyCode[5] = {0, 0, 0, 0, 0};
std::int32_t KeyHit = 0;
std::int32_t SingleKey = 1;
bool InputEnded = false;

namespace {

// The slot that takes the next byte of the running key poll.
std::int32_t Slot = 0;

// What read_under gives when a screen change came before its read began.
constexpr int NotRead = -2;

// Sleeps until standard input has something to read (a byte, its end or an
// error) or a resize or continue has come; true for the first. The two
// signals are held back from the look at the flag until the sleep lets them
// in, in one step, so that none can slip in between and go unseen until the
// next key. Keys are read one byte per read (stdin is unbuffered), so no key
// waits in the stream's buffer where this sleep could not see it.
bool await_key_or_change() {
    sigset_t changes;
    sigset_t before;
    sigemptyset(&changes);
    sigaddset(&changes, SIGWINCH);
    sigaddset(&changes, SIGCONT);
    sigprocmask(SIG_BLOCK, &changes, &before);
    bool readable = false;
    if (!ScreenChangePending()) {
        pollfd p{0, POLLIN, 0};
        // Interrupted by any signal: the caller reads again or redraws.
        readable = ppoll(&p, 1, nullptr, &before) > 0;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return readable;
}

// Reads one byte of stdin under the modes `changed`, putting `found` back
// right after; `tty` says whether stdin is a terminal at all. With `waking`,
// a resize or a continue ends the wait for the byte, or stops it beginning.
int read_under(bool tty, const termios& found, const termios& changed, bool waking) {
    if (tty) {
        ApplyReadModes(found, changed, waking);
    }
    int c = waking && !await_key_or_change() ? NotRead : std::getchar();
    int read_error = errno;
    if (tty) {
        PutModesBack();
    }
    // after_eof tells an interrupted read from a failed one by errno.
    errno = read_error;
    return c;
}

// After getchar gave EOF: notes whether input has really ended, and clears the
// stream's end-of-file state so that a timed-out read hides no later key.
void after_eof(bool tty) {
    if (std::ferror(stdin)) {
        if (errno != EINTR && errno != EAGAIN) {
            InputEnded = true;
        }
    } else if (!tty) {
        InputEnded = true;
    } else if (posix::hung_up(0)) {
        // On a terminal a read of nothing is a time-out, unless it hung up.
        InputEnded = true;
    }
    std::clearerr(stdin);
}

} // namespace

int kbhit() {
    termios found{};
    bool tty = tcgetattr(0, &found) == 0;
    termios changed = found;
    changed.c_lflag = 0;
    changed.c_cc[VMIN] = 0;
    changed.c_cc[VTIME] = 1;

    int c = read_under(tty, found, changed, false);
    if (c == EOF) {
        after_eof(tty);
        return 0;
    }
    std::ungetc(c, stdin);
    return 1;
}

namespace {

// getch, and with `waking` the exit prompt's read that a screen change ends.
int read_key(bool waking) {
    int d = fileno(stdin);
    termios found{};
    bool tty = tcgetattr(d, &found) == 0;
    termios changed = found;
    changed.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);

    int c = read_under(tty, found, changed, waking);
    if (c == NotRead) {
        return EOF;
    }
    if (c == EOF) {
        after_eof(tty);
    }
    return c;
}

} // namespace

int getch() {
    return read_key(false);
}

int getch_waking() {
    return read_key(true);
}

void KeyPollBegin() {
    Slot = 0;
    SingleKey = 1;
    for (std::int32_t& code : KeyCode) {
        code = 0;
    }
    KeyHit = 0;
}

void KeyPollStore(int byte) {
    KeyHit = byte;
    KeyCode[Slot] = KeyHit;
    Slot = Slot + 1 == 5 ? 0 : Slot + 1;
    if (Slot > 1) {
        SingleKey = 0;
    }
}

void KeyPollEnd() {
    if (SingleKey == 0) {
        KeyHit = 0;
    }
}

void KeyPoll() {
    KeyPollBegin();
    while (kbhit() == 1) {
        KeyPollStore(getch());
    }
    KeyPollEnd();
}

Key RecognizedKey() {
    auto holds = [](std::int32_t a, std::int32_t b, std::int32_t c) {
        return KeyCode[0] == a && KeyCode[1] == b && KeyCode[2] == c && KeyCode[3] == 0 &&
               KeyCode[4] == 0;
    };
    if (holds(EscByte, BracketByte, LeftFinalByte)) {
        return Key::CursorLeft;
    }
    if (holds(EscByte, BracketByte, RightFinalByte)) {
        return Key::CursorRight;
    }
    if (KeyHit == MByte) {
        return Key::M;
    }
    if (KeyHit == EscByte) {
        return Key::Esc;
    }
    return Key::None;
}

} // namespace console
