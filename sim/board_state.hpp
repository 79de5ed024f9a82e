// The inside of a simulated board, shared by its thread and the functions
// that tests call.
#pragma once

#include "board.hpp"
#include "line.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace boardsim {

using Clock = std::chrono::steady_clock;

enum class Phase {
    Unopened, // waiting for the host to open the line
    Booting,  // opened; the ready byte goes out at boot_done
    Ready,    // answering step commands
    Gone,     // unplugged
};

struct Pending {
    unsigned char code;
    long number; // 1-based count of the command
};

struct Board {
    Options options;
    Clock::time_point born = Clock::now();

    // Guarded by `lock`, read by the test functions.
    std::mutex lock;
    std::condition_variable changed;
    Status status;
    std::string log;
    bool stop_asked = false;
    bool unplug_asked = false;

    // The board's thread alone.
    std::thread thread;
    int wake = -1; // eventfd: stop or unplug asked
    Line line;
    std::FILE* log_file = nullptr;
    Phase phase = Phase::Unopened;
    int host_fds = 0;              // descriptors the host holds on the slave
    Clock::time_point opened_at{}; // when the host opened the line last
    Clock::time_point boot_done{};
    std::deque<Pending> queue;     // commands received, the first one running
    Clock::time_point move_done{}; // when the first queued command finishes
    std::string outbox;            // bytes waiting to be written to the host
    bool draining = false;         // unplug once the host has read everything sent
    Clock::time_point drain_limit{};
    // What the host did since the board last wrote to it: whether it has read
    // (an inotify access event) and whether the bytes were seen waiting in the
    // slave's input queue, which the pty fills a moment after the write.
    Clock::time_point last_write{};
    bool read_since_write = false;
    bool arrived_since_write = false;
    unsigned noise_state = 1;
};

// Appends one line to the board's log, with the time since start.
void log(Board& board, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The board's thread: runs until stop is asked.
void run(Board& board);

} // namespace boardsim
