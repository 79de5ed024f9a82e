// The emulated controller board; see avr_board.hpp.
#include "avr_board.hpp"

#include "chip.hpp"
#include "pty_bridge.hpp"
#include "report.hpp"
#include "trace.hpp"
#include "usb_chip.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <simavr/sim_avr.h>
#include <simavr/sim_avr_types.h>
#include <simavr/sim_interrupts.h>

namespace avrboard {

std::uint64_t StartWallNs = 0;
std::uint64_t IdleWallNs = 0;
std::uint64_t SleepCycles = 0;

namespace {

int SignalFd = -1;
bool Stop = false;
bool Realtime = false;
bool AsSold = false; // a boot loader, reset on open or on the DTR edge

// Emulated time and wall-clock time that correspond, for realtime.
std::uint64_t BaseWallNs = 0;
avr_cycle_count_t BaseCycle = 0;

// Instructions between two looks at the descriptors while the chip runs.
constexpr unsigned RunsPerLook = 4096;

// Waits at most timeout_ns (negative: without limit) for a signal or an
// event of the port or the USB chip, and handles what came.
void wait_events(std::int64_t timeout_ns) {
    pollfd fds[4];
    fds[0] = pollfd{SignalFd, POLLIN, 0};
    int chip = usb_chip_poll_fd(fds + 1);
    int count = 1 + chip;
    count += bridge_poll_fds(fds + count);
    timespec limit{};
    if (timeout_ns >= 0) {
        limit.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
        limit.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
    }
    int n = ppoll(fds, static_cast<nfds_t>(count), timeout_ns >= 0 ? &limit : nullptr, nullptr);
    if (n < 0) {
        if (errno != EINTR) {
            std::perror("avr-board: ppoll");
            Stop = true;
        }
        return;
    }
    if (n == 0) {
        return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
        signalfd_siginfo info;
        ssize_t got = read(SignalFd, &info, sizeof info);
        if (got == static_cast<ssize_t>(sizeof info) || (got < 0 && errno != EAGAIN)) {
            Stop = true;
        }
    }
    // The USB chip first: a DTR edge written before the host's bytes holds them.
    if (chip == 1) {
        usb_chip_handle(fds[1]);
    }
    bridge_handle(fds + 1 + chip, count - 1 - chip);
}

// libsimavr's hook for a sleeping chip that will sleep how_long cycles
// unless an interrupt wakes it first; the core adds those cycles afterwards.
void on_sleep(avr_t* avr, avr_cycle_count_t how_long) {
    SleepCycles += 1 + how_long;
    if (!chip_has_timers() && !avr_has_pending_interrupts(avr) && !chip_reset_due()) {
        // Only a byte from the host can wake the firmware now, or a reset
        // when a host opens the port or DTR goes on.
        usb_chip_end_burst(true);
        std::uint64_t begin = wall_ns();
        std::uint64_t fed = Bridge.bytes_in;
        while (!Stop && Bridge.bytes_in == fed && !bridge_reset_waiting()) {
            wait_events(-1);
        }
        std::uint64_t end = wall_ns();
        IdleWallNs += end - begin;
        BaseWallNs = end;
        BaseCycle = avr->cycle;
        return;
    }
    if (Realtime) {
        std::uint64_t due = BaseWallNs + cycles_to_ns(avr->cycle + how_long - BaseCycle);
        std::uint64_t now = wall_ns();
        if (due > now) {
            wait_events(static_cast<std::int64_t>(due - now));
        }
    }
}

// Blocks SIGINT and SIGTERM and makes them readable on SignalFd.
bool catch_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        std::perror("avr-board: sigprocmask");
        return false;
    }
    SignalFd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (SignalFd < 0) {
        std::perror("avr-board: signalfd");
        return false;
    }
    return true;
}

// After any reset of the chip: the bridge's view of its USART and its time
// references start again.
void after_reset() {
    usb_chip_end_burst(true);
    bridge_after_reset();
    BaseWallNs = wall_ns();
    BaseCycle = Chip->cycle;
    report_write();
}

// With a boot loader: the reset a first opener or a DTR edge asked for, and
// emulated time held to the wall clock while the boot loader runs.
void boot_look() {
    if (bridge_take_reset_request()) {
        chip_reset_external();
        if (UsbChipOn) {
            UsbChip.dtr_resets++;
        }
    }
    if (chip_take_reset()) {
        after_reset();
    }
    if (chip_in_boot()) {
        std::uint64_t due = BaseWallNs + cycles_to_ns(Chip->cycle - BaseCycle);
        std::uint64_t now = wall_ns();
        if (due > now) {
            wait_events(static_cast<std::int64_t>(due - now));
            IdleWallNs += wall_ns() - now; // held, not running: the core's speed leaves it out
        }
    }
}

// Runs the chip until a signal comes; a firmware that stops leaves a dead
// board, which waits for the signal too.
void run_chip() {
    Chip->sleep = on_sleep;
    StartWallNs = wall_ns();
    BaseWallNs = StartWallNs;
    BaseCycle = Chip->cycle;
    BoardState = "running";
    report_write();
    unsigned runs = 0;
    while (!Stop) {
        int state = avr_run(Chip);
        if (state == cpu_Done || state == cpu_Crashed) {
            BoardState = state == cpu_Crashed ? "crashed" : "halted";
            std::fprintf(stderr, "avr-board: the firmware has %s\n", BoardState);
            report_write();
            while (!Stop) {
                wait_events(-1);
            }
            return;
        }
        if (chip_take_reset()) {
            after_reset();
        }
        if (++runs == RunsPerLook || (AsSold && bridge_reset_waiting())) {
            runs = 0;
            usb_chip_end_burst(false);
            wait_events(0);
            if (AsSold) {
                boot_look();
            }
        }
    }
}

} // namespace

std::uint64_t wall_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull +
           static_cast<std::uint64_t>(now.tv_nsec);
}

int board_run(const BoardSettings& settings) {
    Model = settings.model;
    Realtime = settings.realtime;
    ReportPath = settings.report;
    if (!catch_signals()) {
        return 1;
    }
    AsSold = settings.bootloader != nullptr;
    if (!chip_load(settings.firmware) || (AsSold && !chip_load_boot(settings.bootloader))) {
        chip_free();
        close(SignalFd);
        return 1;
    }
    bridge_attach_uart();
    motor_attach(settings.step, settings.dir, settings.enable);
    if (!trace_attach(settings.step, settings.dir, settings.steps_csv, settings.vcd)) {
        trace_finish();
        chip_free();
        close(SignalFd);
        return 1;
    }
    DtrOnOpen = AsSold;
    if ((settings.usb_chip != nullptr && !usb_chip_open(settings.usb_chip)) ||
        !bridge_open(settings.link)) {
        usb_chip_close();
        trace_finish();
        chip_free();
        close(SignalFd);
        return 1;
    }
    report_write();

    // A board with a USB chip is powered as it is plugged in; otherwise it
    // starts when the host first opens the port.
    while (!Stop && !UsbChipOn && HostState == Host::Waiting) {
        wait_events(-1);
    }
    if (!Stop && AsSold && bridge_take_reset_request()) {
        chip_reset_external();
        chip_take_reset();
    }
    if (!Stop) {
        run_chip();
    }

    BoardState = "stopped";
    report_write();
    report_summary();
    trace_finish();
    bridge_close();
    usb_chip_close();
    chip_free();
    close(SignalFd);
    return 0;
}

} // namespace avrboard
