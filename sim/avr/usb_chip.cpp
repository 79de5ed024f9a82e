// The board's USB serial chip as the host's driver set it up; see usb_chip.hpp.
#include "usb_chip.hpp"

#include "board_models.hpp"
#include "chip.hpp"
#include "pty_bridge.hpp"
#include "report.hpp"

#include "posix/retry.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_avr_types.h>
#include <sys/stat.h>
#include <unistd.h>

namespace avrboard {

UsbChipState UsbChip{false, false, board_coding(), -1, 0, 0, 0};
bool UsbChipOn = false;
bool DtrOnOpen = false;

namespace {

int Fifo = -1;
std::string Pending;      // the start of a line whose newline has not come yet
bool SaidUnknown = false; // the first unknown line has been named on stderr

// The longest line taken; a longer one is dropped as unknown.
constexpr std::size_t LongestLine = 256;

// Bytes from the USART that go out back to back while the host's coding is
// not the board's, and the cycle the last of them left.
std::vector<std::uint8_t> OutBurst;
avr_cycle_count_t OutBurstCycle = 0;

// A byte from the USART within this many cycles of the one before it
// follows it back to back (libsimavr sends one every 1497 cycles).
constexpr avr_cycle_count_t BurstGapCycles = 3000;

// The coding of the chip's USART for the bytes crossing now: the boot
// loader's while it runs or a reset waits (the bytes wait for it too), the
// firmware's otherwise.
Coding usart_now() {
    return chip_in_boot() || bridge_reset_waiting() ? boot_coding(*Model) : board_coding();
}

// Whether the host's coding is not the USART's: bytes then cross the wire
// model in both directions.
bool garbling() {
    return UsbChipOn && !same_coding(UsbChip.coding, usart_now());
}

// The bytes of the burst as the chip takes them, at the host's coding,
// passed on to the host; every one of them, frame errors and all.
void send_out_burst() {
    if (OutBurst.empty()) {
        return;
    }
    std::vector<Received> received = wire_transfer(OutBurst, usart_now(), UsbChip.coding);
    std::size_t garbled = wire_garbled(OutBurst, received);
    OutBurst.clear();
    std::vector<std::uint8_t> bytes;
    for (const Received& byte : received) {
        bytes.push_back(byte.byte);
    }
    if (garbled > 0) {
        UsbChip.garbled_out += garbled;
        report_write();
    }
    bridge_to_host(bytes);
}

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
        ssize_t n = posix::retry([&] { return read(Fifo, buffer, sizeof buffer); });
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
            bridge_request_reset();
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
            send_out_burst(); // the bytes sent under the old coding first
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

bool usb_chip_first_opener() {
    if (!DtrOnOpen || UsbChipOn) {
        return false;
    }
    bridge_request_reset();
    return true;
}

void usb_chip_from_host(std::span<const std::uint8_t> bytes) {
    if (!garbling()) {
        for (std::uint8_t byte : bytes) {
            bridge_to_usart(byte);
        }
        return;
    }
    std::vector<Received> received = wire_transfer(bytes, UsbChip.coding, usart_now());
    std::size_t garbled = wire_garbled(bytes, received);
    if (garbled > 0) {
        UsbChip.garbled_in += garbled;
        report_write();
    }
    for (const Received& byte : received) {
        if (!byte.frame_error) {
            bridge_to_usart(byte.byte);
        }
    }
}

void usb_chip_from_usart(std::uint8_t byte) {
    if (!garbling()) {
        bridge_to_host(std::span<const std::uint8_t>(&byte, 1));
        return;
    }
    if (!OutBurst.empty() && Chip->cycle - OutBurstCycle > BurstGapCycles) {
        send_out_burst();
    }
    OutBurst.push_back(byte);
    OutBurstCycle = Chip->cycle;
}

void usb_chip_end_burst(bool idle) {
    if (!OutBurst.empty() && (idle || Chip->cycle - OutBurstCycle > BurstGapCycles)) {
        send_out_burst();
    }
}

bool usb_chip_open(const char* path) {
    struct stat info{};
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
    Fifo = posix::retry([&] { return open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC); });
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
