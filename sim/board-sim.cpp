// board-sim: a simulated controller board for trying commands-host without
// hardware. It links a pseudo-terminal at a path (./ttyACM0 by default),
// speaks the board's side of the wire protocol until SIGINT or SIGTERM (or
// until it unplugs itself), then removes the link and prints the motor's
// final position.
#include "board.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

namespace {

const char usage[] =
    "usage: board-sim [options]\n"
    "  --link PATH          link the board's line at PATH (default ttyACM0)\n"
    "  --boot-ms N          wait N ms after each open before the ready byte (default 0)\n"
    "  --rate STEPS         motor speed in steps per second; 0 answers at once (default 0)\n"
    "  --noise N            send N pseudo-random bytes (never 'X') before the ready byte\n"
    "  --no-ready           never send the ready byte\n"
    "  --spurious-x N       send a stray 'X' while step command N runs\n"
    "  --spurious-noise N   and N noise bytes after it\n"
    "  --vanish-after N     unplug once the host has read the 'r' of command N\n"
    "  --vanish-mid-command with --vanish-after: unplug on command N+1 instead\n"
    "  --log FILE           log to FILE ('-': stderr, the default)\n"
    "  --quiet              no log\n"
    "  --help               this text\n";

// The bound of a command count: any a long holds (32 bits on armhf).
constexpr long LongMax = std::numeric_limits<long>::max();

// Parses a whole decimal number within [low, high] into `value`.
bool parse_number(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

// Fills `options` from the command line; false (with a message) on a bad one.
bool parse_arguments(int argc, char** argv, boardsim::Options& options, bool& help) {
    options.link = "ttyACM0";
    options.log_path = "-";
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            help = true;
            return true;
        }
        if (name == "--no-ready") {
            options.send_ready = false;
            continue;
        }
        if (name == "--vanish-mid-command") {
            options.vanish_mid_command = true;
            continue;
        }
        if (name == "--quiet") {
            options.log_path.clear();
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "board-sim: %s needs a value\n", name.c_str());
            return false;
        }
        const char* value = argv[++i];
        long number = 0;
        bool ok = true;
        if (name == "--link") {
            options.link = value;
        } else if (name == "--log") {
            options.log_path = value;
        } else if (name == "--rate") {
            char* end = nullptr;
            options.steps_per_second = std::strtod(value, &end);
            ok = end != value && *end == '\0' && options.steps_per_second >= 0;
        } else if (name == "--boot-ms" && (ok = parse_number(value, 0, 3600000, number))) {
            options.boot_ms = static_cast<unsigned>(number);
        } else if (name == "--noise" && (ok = parse_number(value, 0, 1 << 20, number))) {
            options.noise_random = static_cast<unsigned>(number);
        } else if (name == "--spurious-x" && (ok = parse_number(value, 1, LongMax, number))) {
            options.spurious_x_on = number;
        } else if (name == "--spurious-noise" && (ok = parse_number(value, 0, 4096, number))) {
            options.spurious_noise = static_cast<unsigned>(number);
        } else if (name == "--vanish-after" && (ok = parse_number(value, 0, LongMax, number))) {
            options.vanish_after = number;
        } else if (ok) {
            std::fprintf(stderr, "board-sim: unknown option %s\n", name.c_str());
            return false;
        }
        if (!ok) {
            std::fprintf(stderr, "board-sim: bad value for %s: %s\n", name.c_str(), value);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    boardsim::Options options;
    bool help = false;
    if (!parse_arguments(argc, argv, options, help)) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (help) {
        std::fputs(usage, stdout);
        return 0;
    }
    // The signals are taken by a thread of their own, in sigwait; every other
    // thread, the board's included, has them blocked.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGHUP);
    int failed = pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    if (failed != 0) {
        std::fprintf(stderr, "board-sim: pthread_sigmask: %s\n", std::strerror(failed));
        return 1;
    }
    boardsim::Board* board = boardsim::start(options);
    if (board == nullptr) {
        return 1;
    }
    if (options.log_path != "-") {
        std::fprintf(stderr, "board-sim: line %s linked at %s\n",
                     boardsim::slave_path(board).c_str(), options.link.c_str());
    }
    std::thread signals([board, stopping] {
        int signal = 0;
        if (sigwait(&stopping, &signal) == 0) {
            boardsim::unplug(board);
        }
    });
    while (!boardsim::wait_vanished(board, std::chrono::hours(1))) {
    }
    // The signal thread ends on a signal; one of its own when the board
    // unplugged itself.
    failed = pthread_kill(signals.native_handle(), SIGTERM);
    if (failed != 0) {
        std::fprintf(stderr, "board-sim: pthread_kill: %s\n", std::strerror(failed));
    }
    signals.join();
    long position = boardsim::position(board);
    boardsim::stop(board);
    std::fprintf(stderr, "final position: %ld %s\n", position,
                 position == 1 || position == -1 ? "step" : "steps");
    return 0;
}
