// The pseudo-terminal of the simulated board and its link.
#include "line.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace boardsim {

namespace {

// Closes `fd` if open and marks it closed.
void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// "what: strerror(errno)".
std::string failure(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Links `target` at `link` in one step (a temporary link renamed over it), so
// a host that opens the path meanwhile sees the old link or the new one.
bool replace_link(const std::string& target, const std::string& link, std::string& error) {
    struct stat st{};
    if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        error = link + " exists and is not a symbolic link";
        return false;
    }
    static std::atomic<unsigned> serial{0};
    std::string temporary =
        link + ".new." + std::to_string(getpid()) + "." + std::to_string(serial.fetch_add(1));
    if (symlink(target.c_str(), temporary.c_str()) != 0) {
        error = failure("symlink " + temporary);
        return false;
    }
    if (rename(temporary.c_str(), link.c_str()) != 0) {
        error = failure("rename " + temporary + " to " + link);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

termios fresh_line_modes() {
    termios modes{};
    modes.c_iflag = ICRNL | IXON;
    modes.c_oflag = OPOST | ONLCR;
    modes.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
    modes.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    modes.c_cc[VINTR] = 003;
    modes.c_cc[VQUIT] = 034;
    modes.c_cc[VERASE] = 0177;
    modes.c_cc[VKILL] = 025;
    modes.c_cc[VEOF] = 004;
    modes.c_cc[VTIME] = 0;
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VSTART] = 021;
    modes.c_cc[VSTOP] = 023;
    modes.c_cc[VSUSP] = 032;
    modes.c_cc[VREPRINT] = 022;
    modes.c_cc[VDISCARD] = 017;
    modes.c_cc[VWERASE] = 027;
    modes.c_cc[VLNEXT] = 026;
    cfsetispeed(&modes, B9600);
    cfsetospeed(&modes, B9600);
    return modes;
}

bool open_line(Line& line, const std::string& link, bool raw, std::string& error) {
    line = Line{};
    line.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line.master < 0) {
        error = failure("posix_openpt");
        return false;
    }
    char name[128];
    if (grantpt(line.master) != 0 || unlockpt(line.master) != 0 ||
        ptsname_r(line.master, name, sizeof name) != 0) {
        error = failure("grantpt/unlockpt/ptsname");
        close_line(line);
        return false;
    }
    line.slave_path = name;
    termios modes{};
    if (tcgetattr(line.master, &modes) != 0) {
        error = failure("tcgetattr on the pty master");
        close_line(line);
        return false;
    }
    if (raw) {
        // Raw before anything is written, or bytes to the host would be
        // echoed back and held per line.
        cfmakeraw(&modes);
        cfsetispeed(&modes, B115200);
        cfsetospeed(&modes, B115200);
    } else {
        // The board learns from the settings when the host has set the line.
        modes = fresh_line_modes();
        modes.c_lflag |= EXTPROC;
    }
    int packet = 1;
    if (tcsetattr(line.master, TCSANOW, &modes) != 0 || ioctl(line.master, TIOCPKT, &packet) != 0) {
        error = failure("tcsetattr or TIOCPKT on the pty master");
        close_line(line);
        return false;
    }
    int flags = fcntl(line.master, F_GETFL);
    if (flags < 0 || fcntl(line.master, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = failure("fcntl O_NONBLOCK on the pty master");
        close_line(line);
        return false;
    }
    // The board's own open comes before the watch, so the watch sees only
    // the host's opens.
    line.slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line.slave < 0) {
        error = failure(std::string("open ") + name);
        close_line(line);
        return false;
    }
    line.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (line.watch < 0 || inotify_add_watch(line.watch, name, IN_OPEN | IN_CLOSE | IN_ACCESS) < 0) {
        error = failure(std::string("inotify on ") + name);
        close_line(line);
        return false;
    }
    if (!replace_link(line.slave_path, link, error)) {
        close_line(line);
        return false;
    }
    line.link = link;
    return true;
}

void unlink_line(Line& line) {
    if (line.link.empty()) {
        return;
    }
    char target[256];
    ssize_t n = readlink(line.link.c_str(), target, sizeof target - 1);
    if (n >= 0) {
        target[n] = '\0';
        if (line.slave_path == target) {
            unlink(line.link.c_str());
        }
    }
    line.link.clear();
}

void close_line(Line& line) {
    unlink_line(line);
    close_fd(line.watch);
    close_fd(line.master);
    close_fd(line.slave);
}

bool report_settings(const Line& line, bool on) {
    termios modes{};
    if (line.master < 0 || tcgetattr(line.master, &modes) != 0) {
        return false;
    }
    if (((modes.c_lflag & EXTPROC) != 0) == on) {
        return true;
    }
    if (on) {
        modes.c_lflag |= EXTPROC;
    } else {
        modes.c_lflag &= ~static_cast<tcflag_t>(EXTPROC);
    }
    // Packet mode is off for the change, which so reports nothing; turning it
    // back on clears what is pending.
    int off = 0, packet = 1;
    return ioctl(line.master, TIOCPKT, &off) == 0 && tcsetattr(line.master, TCSANOW, &modes) == 0 &&
           ioctl(line.master, TIOCPKT, &packet) == 0;
}

int unread_by_host(const Line& line) {
    int count = 0;
    if (line.slave < 0 || ioctl(line.slave, FIONREAD, &count) != 0) {
        return 0;
    }
    return count;
}

void flush_line(const Line& line) {
    if (line.slave >= 0) {
        // Only what the board sent and the host has not read: a byte the host
        // writes as it opens the line must still reach the board's record.
        tcflush(line.slave, TCIFLUSH);
    }
}

} // namespace boardsim
