// guest: a small QEMU guest (TCG) on Debian's own kernel, for running the
// program on the kernel's real USB serial drivers. The guest's console
// (ttyS0) is the program's terminal, read back into an emulated screen; a
// second serial port (ttyS1) takes shell commands; QMP plugs and unplugs the
// emulated FT232. The board (simulated, or an emulated one) stays outside
// the guest, on the pty that QEMU holds as a serial chardev. A fourth serial
// port (ttyS3) carries usbwatch's lines: what the driver asked of the USB
// chip (DTR and RTS, the line coding, the latency timer), read from usbmon;
// they are kept, and written on into the emulated board's USB chip pipe.
#pragma once

#include "harness/harness.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

namespace kernelrig {

using harness::Patience;
using harness::patience;

#ifndef KERNEL_DIR
#define KERNEL_DIR ""
#endif
#ifndef INITRAMFS
#define INITRAMFS ""
#endif

// Where the kernel is fetched to, and the guest's initramfs.
inline const std::string kernel_dir = KERNEL_DIR;
inline const std::string initramfs = INITRAMFS;

// The USB serial driver under test.
enum class Driver {
    Acm,  // cdc_acm, /dev/ttyACM0: the USB gadget of the same guest (dummy_hcd, g_serial)
    Ftdi, // ftdi_sio, /dev/ttyUSB0: QEMU's emulated FT232 (usb-serial on qemu-xhci)
};

// The driver's name, for gtest's messages.
inline void PrintTo(Driver d, std::ostream* os) {
    *os << (d == Driver::Acm ? "cdc_acm" : "ftdi_sio");
}

struct GuestOptions {
    Driver driver = Driver::Acm;
    std::string board_line; // path of the simulated board's pty slave
    int rows = 24;          // the console's window size, set in the guest's init
    int cols = 80;
    std::string log; // QEMU's own output goes here
    // The emulated board's USB chip pipe (avr-board --usb-chip), which gets
    // every event line; "" for none.
    std::string usb_chip;
};

// Why the rig cannot run here (no QEMU, no kernel); empty when it can.
std::string unavailable();

// The whole of a file; "" when it cannot be read. (An empty stream buffer
// put into std::cerr would leave it failed for the rest of the run.)
std::string file_text(const std::string& path);

class Guest {
  public:
    Guest() = default;
    ~Guest(); // ends QEMU: quit through QMP, killed if it does not end
    Guest(const Guest&) = delete;
    Guest& operator=(const Guest&) = delete;

    // Boots the guest up to its control shell, the board unplugged; false,
    // with the reason in `error`, on failure.
    bool start(const GuestOptions& options, std::string& error);
    // Ends QEMU (QMP quit, then a kill after a time limit) and reaps it.
    void stop();

    // Runs a shell command line in the guest; its exit status (nullopt when
    // it did not end within `p`), its output (stdout and stderr) to `output`.
    std::optional<int> run(const std::string& command, std::string* output = nullptr,
                           Patience p = patience);
    // Sends a QMP command (a JSON object); true when QEMU answered "return".
    bool qmp(const std::string& command, Patience p = patience);

    // Plugs the board in / pulls it out; true once its device node has come /
    // gone in the guest.
    bool plug();
    bool unplug();
    // The host's device of the driver: /dev/ttyACM0 or /dev/ttyUSB0.
    std::string device() const;
    // The build of the program for that device, in the guest.
    std::string program() const;

    // Starts the program (`build`, a path in the guest; "" for program())
    // on the console in a session of its own (the init's console_run: the
    // console's size, then setsid cttyhack), in the background.
    bool start_program(const std::string& build = "");
    // Waits for the program started last to end; its exit status.
    std::optional<int> wait_program(Patience p = patience);
    // Types `keys` on the console.
    bool send(std::string_view keys);

    // The event lines (usb_events.hpp) usbwatch has sent so far, one a line.
    std::string events();
    // Waits until `done` holds for the event lines from byte `from` on.
    bool wait_events(const std::function<bool(const std::string&)>& done, std::size_t from = 0,
                     Patience p = patience);

    harness::StreamScreen& screen() {
        return *screen_;
    }
    // The control line's transcript and the console's screen.
    std::string report();

  private:
    void reader();
    bool write_all(int fd, std::string_view bytes);
    // Takes event bytes: kept, and whole lines written into the USB chip pipe.
    void take_events(const char* data, std::size_t size);
    // Waits until `done` holds for the control line's or QMP's text.
    bool wait_text(const std::string& which, const std::function<bool(const std::string&)>& done,
                   Patience p);

    GuestOptions options_;
    int pid_ = -1;
    int pidfd_ = -1;
    int console_ = -1, control_ = -1, qmp_ = -1, events_ = -1; // our ends of the socket pairs
    int usb_chip_ = -1;                                        // the USB chip pipe
    int wake_ = -1;
    std::thread reader_;
    std::unique_ptr<harness::StreamScreen> screen_;

    std::mutex lock_;
    std::condition_variable changed_;
    std::string control_text_;
    std::string qmp_text_;
    std::string events_text_;
    std::string event_line_; // the start of an event line not yet ended
    bool ended_ = false;
    unsigned serial_ = 0;          // commands run so far
    std::size_t program_from_ = 0; // where the program's exit line is looked for
};

} // namespace kernelrig
