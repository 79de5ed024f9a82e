// The controller link; see port.hpp for its principles and protocol/protocol.hpp
// for the bytes on the wire.
#include "link/port.hpp"

#include "console/screen.hpp"
#include "posix/hangup.hpp"
#include "posix/retry.hpp"
#include "protocol/protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#ifndef COMMANDS_HOST_LOCK_DIR
#define COMMANDS_HOST_LOCK_DIR "/run/lock"
#endif

namespace serial {

std::int32_t fd = -1;

namespace {

// The port's attributes: read, changed and applied by configure(), and used
// by nothing else.
termios TermOpt{};

// The board's device, fixed when the program is built.
constexpr const char PortPath[] = COMMANDS_HOST_PORT;

// Where serial programs keep their UUCP lock files (LCK..<device name>, the
// holder's pid as text), fixed when the program is built.
constexpr const char LockDir[] = COMMANDS_HOST_LOCK_DIR;

// How long the wait for the ready byte sleeps between two tries to open a
// port that is missing, gone or held by another program: a board plugged in
// is found within half a second of its device node appearing, about as long
// as the kernel takes to make that node after the USB device comes, while a
// try that finds nothing costs only a look at the lock files and a failed
// open.
constexpr int ReopenMilliseconds = 500;

// How long after the port was taken a board that has sent no ready byte is
// reset by a pulse on DTR. An Uno resets on the DTR edge of the open, and its
// boot loader (Optiboot: LED flashes, then about 1 s listening for an upload)
// hands over to the firmware, whose 'X' comes 1.4 s after the edge; 2.5 s
// leaves a second's room for the USB chip and a slower boot loader. A board
// that did not reset on the open (DTR left on by -hupcl, auto-reset cut, or
// booted long before) stays silent for good without the pulse.
constexpr int FirstResetMilliseconds = 2500;

// Each further pulse of a board that stays silent comes twice as long after
// the one before, up to this: a board whose boot is slower than the pace is
// never reset again before it can answer.
constexpr int LongestResetMilliseconds = 20000;

// How long DTR (and RTS) stay off in a pulse: the Uno's 100 nF reset
// capacitor and 10 kΩ pull-up (1 ms) have long settled by then, as they have
// after the board tools' own pulses.
constexpr int ResetPulseMilliseconds = 100;

// When the wait for the ready byte next resets the board (monotonic
// milliseconds), and how long the pace between pulses is now.
std::int64_t NextResetAt = 0;
int ResetPace = FirstResetMilliseconds;

// What a read of the port found: a byte, nothing yet, or a port that can
// deliver no byte any more (end of file, a read error, no port).
enum class Input { Byte, Nothing, Gone };

// What a wait for a byte found: that byte, its deadline, or a port gone.
enum class Wait { Found, TimedOut, Gone };

// The deadline of a wait that has none.
constexpr std::int64_t NoDeadline = -1;

// What a try to take the port found: no port to open, a port that another
// program holds, or the port opened and locked for this program.
enum class Claim { Missing, InUse, Taken };

// What the last try found; the in-use message is shown when a try first
// finds the port held, not again while it stays so.
Claim LastClaim = Claim::Missing;

// The name of the file behind `path`: what follows its last slash.
const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// True when the UUCP lock file of device `name` holds the pid of a live
// process other than this one; a missing, unreadable or stale file is no lock.
bool lock_file_held(const char* name) {
    char path[PATH_MAX];
    int length = std::snprintf(path, sizeof path, "%s/LCK..%s", LockDir, name);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
        return false;
    }
    int d = posix::retry([&] { return open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (d < 0) {
        return false;
    }
    char text[32] = {};
    ssize_t n = posix::retry([&] { return read(d, text, sizeof text - 1); });
    close(d); // not retried: after EINTR the descriptor is already closed
    if (n <= 0) {
        return false;
    }
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10); // skips the blanks before the pid
    if (end == text || pid <= 0 || pid > INT_MAX || pid == getpid()) {
        return false;
    }
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// True when a live process holds the UUCP lock file of the device's name, or
// of the name of the device the path leads to.
bool locked_by_file() {
    if (lock_file_held(base_name(PortPath))) {
        return true;
    }
    char target[PATH_MAX];
    return realpath(PortPath, target) != nullptr &&
           std::strcmp(base_name(target), base_name(PortPath)) != 0 &&
           lock_file_held(base_name(target));
}

// True when another program has the open port's flock.
bool flocked_by_another() {
    int r = posix::retry([] { return flock(fd, LOCK_EX | LOCK_NB); });
    return r < 0 && errno == EWOULDBLOCK;
}

// Monotonic milliseconds.
std::int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Asks the line's driver for low latency: ftdi_sio then sets the FTDI chip's
// latency timer to 1 ms instead of 16, so each 'r' reaches the host at once
// instead of up to 16 ms later. Lines that have no such setting (a pty,
// cdc_acm) refuse or ignore it, and that is fine.
void ask_low_latency() {
    serial_struct settings{};
    if (ioctl(fd, TIOCGSERIAL, &settings) < 0) {
        return;
    }
    if ((settings.flags & ASYNC_LOW_LATENCY) == 0) {
        settings.flags |= ASYNC_LOW_LATENCY;
        static_cast<void>(ioctl(fd, TIOCSSERIAL, &settings));
    }
}

// Closes the port: one that has gone, so that the wait for the ready byte
// looks for the board anew and later step commands fail at once, or one that
// another program holds.
void drop_port() {
    close(fd); // not retried: after EINTR the descriptor is already closed
    fd = -1;
}

// Opens the device and locks it for this program, so that serial tools and a
// second copy keep off it; leaves fd -1 unless the port was taken. A port
// that a lock file claims is not even opened: an open can reset the board.
Claim claim_port() {
    fd = -1;
    if (locked_by_file()) {
        return Claim::InUse;
    }
    fd = posix::retry([] { return open(PortPath, O_RDWR | O_NOCTTY | O_NONBLOCK); });
    if (fd < 0) {
        // EBUSY: another program has made the line exclusive (TIOCEXCL).
        return errno == EBUSY ? Claim::InUse : Claim::Missing;
    }
    if (flocked_by_another()) {
        drop_port();
        return Claim::InUse;
    }
    // Later opens by programs that honour no lock fail with EBUSY, unless
    // they run as root. A line that cannot be made exclusive is used all the
    // same: its result is not looked at.
    static_cast<void>(ioctl(fd, TIOCEXCL));
    ask_low_latency();
    return Claim::Taken;
}

// Shows that another program holds the port.
void report_in_use() {
    console::ErrorText("init_serialport: Port is in use by another program");
}

// Sets the line to 115200 8N1, raw, no flow control and applies it,
// reporting each failing step.
void configure() {
    if (tcgetattr(fd, &TermOpt) < 0) {
        console::ErrorText("init_serialport: Couldn't get term attributes");
    }
    cfsetispeed(&TermOpt, B115200);
    cfsetospeed(&TermOpt, B115200);

    TermOpt.c_cflag &= ~static_cast<tcflag_t>(PARENB);
    TermOpt.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    TermOpt.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    TermOpt.c_cflag |= CS8;
    TermOpt.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    TermOpt.c_cflag |= CREAD | CLOCAL;

    TermOpt.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    TermOpt.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    TermOpt.c_oflag &= ~static_cast<tcflag_t>(OPOST);

    // The line's documented time-outs: no byte needed, 2 s at most. On this
    // descriptor they make no read wait: O_NONBLOCK is never cleared, so a
    // read with nothing there fails at once, and the waits sleep in poll().
    TermOpt.c_cc[VMIN] = 0;
    TermOpt.c_cc[VTIME] = 20;

    if (tcsetattr(fd, TCSANOW, &TermOpt) < 0) {
        console::ErrorText("init_serialport: Couldn't set term attributes");
    }
}

// Starts the count towards the first reset pulse: the port has just been
// taken and set up.
void arm_reset() {
    ResetPace = FirstResetMilliseconds;
    NextResetAt = now_ms() + ResetPace;
}

// Resets the board as its USB chip's DTR line does: DTR and RTS off, a short
// pause, on again; the off-to-on edge is what resets an Uno or a Nano. A line
// without modem lines (a pty) refuses the first call, and then nothing is
// paused for. The next pulse comes after twice the pace, up to the longest.
void pulse_reset() {
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(fd, TIOCMBIC, &lines) == 0) {
        poll(nullptr, 0, ResetPulseMilliseconds);
        static_cast<void>(ioctl(fd, TIOCMBIS, &lines));
    }
    ResetPace = std::min(ResetPace * 2, LongestResetMilliseconds);
    NextResetAt = now_ms() + ResetPace;
}

// Reads one byte of the port into `byte`. A NUL byte is a byte like any other
// here; readport alone cannot tell it from none.
Input read_byte(unsigned char* byte) {
    ssize_t n = posix::retry([&] { return read(fd, byte, 1); });
    if (n > 0) {
        return Input::Byte;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Input::Nothing;
    }
    return Input::Gone;
}

// Sleeps in poll() until the port delivers `wanted`, dropping every other
// byte, until the monotonic millisecond `deadline` (NoDeadline: none), or
// until the port has gone. Bytes behind `wanted` stay queued.
Wait await_byte(unsigned char wanted, std::int64_t deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline != NoDeadline) {
            std::int64_t left = deadline - now_ms();
            if (left <= 0) {
                return Wait::TimedOut;
            }
            timeout = static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
        }
        pollfd p{fd, POLLIN, 0};
        int r = posix::retry([&] { return poll(&p, 1, timeout); });
        if (r < 0) {
            return Wait::Gone;
        }
        if (r == 0) {
            continue; // the deadline has come
        }
        unsigned char b = 0;
        switch (read_byte(&b)) {
        case Input::Byte:
            if (b == wanted) {
                return Wait::Found;
            }
            break;
        case Input::Gone:
            return Wait::Gone;
        case Input::Nothing:
            // Woken with nothing to read: a hang-up whose reads still say
            // "nothing yet".
            if (posix::hung_up(fd)) {
                return Wait::Gone;
            }
            break;
        }
    }
}

// Waits a while, then tries once more to take and configure a port that is
// missing, gone or held by another program; an open that fails again is not
// reported, a port found held is reported when it was not held before.
void reopen() {
    poll(nullptr, 0, ReopenMilliseconds);
    Claim found = claim_port();
    if (found == Claim::InUse && LastClaim != Claim::InUse) {
        report_in_use();
        // The wait goes on: the line feed sends the message to the screen.
        std::fputc('\n', stdout);
    }
    LastClaim = found;
    if (found == Claim::Taken) {
        configure();
        arm_reset();
    }
}

} // namespace

unsigned char StepCode(std::int64_t chunk, Direction direction) {
    for (const protocol::StepRow& row : protocol::StepTable) {
        if (row.chunk == chunk) {
            return direction == Direction::Clockwise ? row.clockwise : row.counterclockwise;
        }
    }
    return 0;
}

void openport() {
    LastClaim = claim_port();
    if (LastClaim == Claim::InUse) {
        report_in_use();
        return;
    }
    if (fd == -1) {
        console::ErrorText("init_serialport: Unable to open port ");
    }
    // Also on a descriptor of -1: its tcgetattr and tcsetattr fail, so that a
    // missing device shows all three set-up messages, in their order.
    configure();
    arm_reset();
}

unsigned char readport() {
    unsigned char b = 0;
    return read_byte(&b) == Input::Byte ? b : 0;
}

void waitport() {
    for (;;) {
        if (fd < 0) {
            reopen();
            continue;
        }
        if (now_ms() >= NextResetAt) {
            pulse_reset();
            continue;
        }
        Wait found = await_byte(protocol::ReadyByte, NextResetAt);
        if (found == Wait::Found) {
            return;
        }
        if (found == Wait::Gone) {
            drop_port();
        }
    }
}

void sendport(unsigned char code) {
    ssize_t n = posix::retry([&] { return write(fd, &code, 1); });
    if (n < 0) {
        // A line that has gone (unplugged while the program sat at its menu)
        // is let go at once, as in the acknowledge wait below. A line that
        // is still there but takes no write (another line discipline put on
        // it, say) is kept: it may take the next one.
        if (fd >= 0 && errno != EAGAIN && errno != EWOULDBLOCK && posix::hung_up(fd)) {
            drop_port();
        }
        console::ErrorText("write() of value failed!\r");
        return;
    }
    if (await_byte(protocol::AcknowledgeByte, NoDeadline) == Wait::Gone) {
        // Let go of the dead line at once: while a descriptor stays open the
        // kernel gives a board plugged back the next name (ttyACM1).
        drop_port();
        console::ErrorText("Lost connection to the controller board");
    }
}

void watchport() {
    // Bytes the board sent meanwhile stay queued for the next wait; only a
    // hang-up counts.
    if (fd >= 0 && posix::hung_up(fd)) {
        drop_port();
        console::ErrorText("Lost connection to the controller board");
    }
}

} // namespace serial
