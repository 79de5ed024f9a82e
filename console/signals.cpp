// Signals versus the terminal's modes and the screen; see signals.hpp.
#include "console/signals.hpp"

#include "posix/retry.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace console {

namespace {

// How far a key read is with the modes of standard input.
enum ModesState : std::sig_atomic_t {
    NoModesHeld,      // no read under way: the terminal has its own modes
    ReadModesApplied, // the read's modes are (being) applied
    PuttingModesBack, // the read is over and the found modes are going back
};

// The modes a read found and the ones it applied, and how far the read is.
termios HeldModes{};
termios ReadModes{};
volatile std::sig_atomic_t ModesHeld = NoModesHeld;

// Raised by a resize or a continue; taken by TakeScreenChange.
volatile std::sig_atomic_t ScreenChanged = 0;

// Whether the resize, stop and continue handlers restart what they interrupt.
volatile std::sig_atomic_t Restarting = 1;

// Whether the stop handler stands (not when the program started with stops ignored).
bool StopGuarded = false;

// Applies `modes` to standard input, retrying an interrupted call.
void apply(const termios& modes) {
    posix::retry([&] { return tcsetattr(0, TCSANOW, &modes); });
}

// Puts the held modes back and dies of the signal by its default action.
// Only async-signal-safe calls here.
extern "C" void restore_and_die(int sig) {
    int saved = errno;
    if (ModesHeld != NoModesHeld) {
        apply(HeldModes);
    }
    // SA_RESETHAND has made the action the default again; SA_NODEFER lets it
    // arrive at once.
    raise(sig);
    errno = saved;
}

extern "C" void stop_with_modes(int sig);

// Installs `handler` for `sig` with `flags`.
void install(int sig, void (*handler)(int), int flags) {
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(sig, &action, nullptr);
}

// SA_RESTART while the resize, stop and continue handlers restart what they
// interrupt.
int restart_flag() {
    return Restarting != 0 ? static_cast<int>(SA_RESTART) : 0;
}

// Installs the stop handler, which gives way to the default action as it runs.
void install_stop() {
    install(SIGTSTP, stop_with_modes, static_cast<int>(SA_RESETHAND | SA_NODEFER) | restart_flag());
}

// Puts the found modes back and stops by the default action; once continued
// the handler stands again. Only async-signal-safe calls here.
extern "C" void stop_with_modes(int sig) {
    int saved = errno;
    if (ModesHeld != NoModesHeld) {
        apply(HeldModes);
    }
    raise(sig);
    // Going on: continued, or never stopped (the kernel drops the stop of a
    // program without a job-control shell above it), or a continue that came
    // before the found modes were put back above. Whichever, a read still in
    // progress goes on under its own modes, never in line mode.
    if (ModesHeld == ReadModesApplied) {
        apply(ReadModes);
    }
    install_stop();
    errno = saved;
}

// Continued: the read's modes again (the shell has set its own), and a redraw.
extern "C" void continue_with_modes(int) {
    int saved = errno;
    if (ModesHeld == ReadModesApplied) {
        apply(ReadModes);
    } else if (ModesHeld == PuttingModesBack) {
        apply(HeldModes);
    }
    ScreenChanged = 1;
    errno = saved;
}

extern "C" void note_resize(int) {
    ScreenChanged = 1;
}

// Installs the resize, continue and stop handlers, restarting or not.
void install_screen_handlers(bool restarting) {
    Restarting = restarting ? 1 : 0;
    install(SIGWINCH, note_resize, restart_flag());
    install(SIGCONT, continue_with_modes, restart_flag());
    if (StopGuarded) {
        install_stop();
    }
}

// Whether `sig` was ignored when the program started.
bool ignored(int sig) {
    struct sigaction old{};
    return sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

} // namespace

void GuardTerminalModes() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        if (ignored(sig)) {
            continue;
        }
        install(sig, restore_and_die, static_cast<int>(SA_RESETHAND | SA_NODEFER));
    }
    StopGuarded = !ignored(SIGTSTP);
    install_screen_handlers(true);
}

void ApplyReadModes(const termios& found, const termios& changed, bool waking) {
    ModesHeld = NoModesHeld;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    HeldModes = found;
    ReadModes = changed;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ModesHeld = ReadModesApplied;
    if (waking) {
        install_screen_handlers(false);
    }
    apply(changed);
}

void PutModesBack() {
    ModesHeld = PuttingModesBack;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    apply(HeldModes);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ModesHeld = NoModesHeld;
    if (Restarting == 0) {
        install_screen_handlers(true);
    }
}

bool ScreenChangePending() {
    return ScreenChanged != 0;
}

bool TakeScreenChange() {
    if (ScreenChanged == 0) {
        return false;
    }
    ScreenChanged = 0;
    return true;
}

} // namespace console
