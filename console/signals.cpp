// Fatal signals versus the terminal's modes; see signals.hpp.
#include "console/signals.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace console {

namespace {

termios HeldModes{};
volatile std::sig_atomic_t ModesHeld = 0;

// Puts the held modes back and dies of the signal by its default action.
// Only async-signal-safe calls here.
extern "C" void restore_and_die(int sig) {
    int saved = errno;
    if (ModesHeld != 0) {
        tcsetattr(0, TCSANOW, &HeldModes);
    }
    // SA_RESETHAND has made the action the default again; SA_NODEFER lets it
    // arrive at once.
    raise(sig);
    errno = saved;
}

} // namespace

void GuardTerminalModes() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = restore_and_die;
        sigemptyset(&action.sa_mask);
        action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
        sigaction(sig, &action, nullptr);
    }
}

void HoldModes(const termios& found) {
    ModesHeld = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    HeldModes = found;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ModesHeld = 1;
}

void ReleaseModes() {
    ModesHeld = 0;
}

} // namespace console
