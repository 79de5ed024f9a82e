// The board's USB serial chip as the host's driver set it up; see usb_chip.hpp.
#include "usb_chip.hpp"

#include "line.hpp"
#include "report.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace avrboard {

UsbChipState UsbChip{false, false, board_coding(), -1, 0};
bool UsbChipOn = false;

namespace {

int Fifo = -1;
std::string Pending;       // the start of a line whose newline has not come yet
bool SaidUnknown = false;  // the first unknown line has been named on stderr

// The longest line taken; a longer one is dropped as unknown.
constexpr std::size_t LongestLine = 256;

// Names the first line the chip does not know on stderr.
void say_unknown(const std::string& line) {
    if (!SaidUnknown) {
        std::fprintf(stderr,
                     "avr-board: the USB chip ignores lines it does not know, such as \"%s\"\n",
                     line.substr(0, LongestLine).c_str());
        SaidUnknown = true;
    }
}

// Parses "0" or "1" into level; false for anything else.
bool parse_level(const std::string& text, bool& level) {
    if (text != "0" && text != "1") {
        return false;
    }
    level = text == "1";
    return true;
}

// Reads what writers put into the pipe and applies every whole line.
void read_fifo() {
    char buffer[1024];
    for (;;) {
        ssize_t n = read(Fifo, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // EAGAIN: all read; no end of file while this end writes too
        }
        for (ssize_t i = 0; i < n; i++) {
            if (buffer[i] != '\n') {
                Pending += buffer[i];
                continue;
            }
            std::string line = Pending;
            Pending.clear();
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.size() > LongestLine || (!line.empty() && !usb_chip_apply(line))) {
                say_unknown(line);
            }
        }
        if (Pending.size() > LongestLine) {
            say_unknown(Pending);
            Pending.clear();
        }
    }
}

} // namespace

bool usb_chip_apply(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "dtr") {
        std::string dtr, rts_word, rts, extra;
        bool dtr_level = false;
        bool rts_level = false;
        if (!(in >> dtr >> rts_word >> rts) || (in >> extra) || rts_word != "rts" ||
            !parse_level(dtr, dtr_level) || !parse_level(rts, rts_level)) {
            return false;
        }
        bool edge = dtr_level && !UsbChip.dtr;
        bool changed = dtr_level != UsbChip.dtr || rts_level != UsbChip.rts;
        UsbChip.dtr = dtr_level;
        UsbChip.rts = rts_level;
        if (edge) {
            line_request_reset();
        }
        if (changed) {
            report_write();
        }
        return true;
    }
    if (word == "coding") {
        std::string rest;
        std::getline(in, rest);
        Coding coding{};
        if (!parse_coding(rest, coding)) {
            return false;
        }
        if (!same_coding(coding, UsbChip.coding)) {
            line_coding_changing();
            UsbChip.coding = coding;
            report_write();
        }
        return true;
    }
    if (word == "latency") {
        std::string ms, extra;
        if (!(in >> ms) || (in >> extra) || ms.empty() || ms.size() > 5 ||
            ms.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        int latency = std::stoi(ms);
        if (latency != UsbChip.latency_ms) {
            UsbChip.latency_ms = latency;
            report_write();
        }
        return true;
    }
    return false;
}

bool usb_chip_open(const char* path) {
    struct stat info {};
    if (stat(path, &info) != 0) {
        if (errno != ENOENT || mkfifo(path, 0644) != 0) {
            std::fprintf(stderr, "avr-board: cannot make the pipe %s: %s\n", path,
                         std::strerror(errno));
            return false;
        }
    } else if (!S_ISFIFO(info.st_mode)) {
        std::fprintf(stderr, "avr-board: %s is not a named pipe\n", path);
        return false;
    }
    do {
        Fifo = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    } while (Fifo < 0 && errno == EINTR);
    if (Fifo < 0) {
        std::fprintf(stderr, "avr-board: cannot open the pipe %s: %s\n", path,
                     std::strerror(errno));
        return false;
    }
    UsbChipOn = true;
    return true;
}

void usb_chip_close() {
    if (Fifo >= 0) {
        close(Fifo);
        Fifo = -1;
    }
}

int usb_chip_poll_fd(pollfd* fd) {
    if (Fifo < 0) {
        return 0;
    }
    *fd = pollfd{Fifo, POLLIN, 0};
    return 1;
}

void usb_chip_handle(const pollfd& fd) {
    if (fd.fd == Fifo && (fd.revents & POLLIN) != 0) {
        read_fifo();
    }
}

} // namespace avrboard
