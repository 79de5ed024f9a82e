// Starting and stopping simulated boards, and what tests ask of them.
#include "sim/board.hpp"
#include "board_state.hpp"
#include "posix/retry.hpp"
#include "sim/line.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace boardsim {

namespace {

// Wakes the board's thread to look at stop_asked and unplug_asked.
void wake(Board* board) {
    // An eventfd takes writes of exactly eight bytes and adds them to its counter. Several wakes
    // before the thread reads it merge into one, which loses nothing because the request itself
    // sits in the flags.
    std::uint64_t one = 1;
    posix::retry([&] { return write(board->wake, &one, sizeof one); });
}

} // namespace

Board* start(const Options& options) {
    if (options.link.empty()) {
        std::fprintf(stderr, "boardsim: no link path given\n");
        return nullptr;
    }
    auto* board = new Board;
    board->options = options;
    // The same seed gives the same noise bytes on each run, so a failing test can be repeated.
    board->noise_state = options.noise_seed;
    if (options.log_path == "-") {
        board->log_file = stderr;
    } else if (!options.log_path.empty()) {
        board->log_file = std::fopen(options.log_path.c_str(), "we");
        if (board->log_file == nullptr) {
            std::fprintf(stderr, "boardsim: cannot write the log %s: %s\n",
                         options.log_path.c_str(), std::strerror(errno));
            delete board;
            return nullptr;
        }
    }
    std::string error;
    // Non-blocking, so a read of the counter at zero gives EAGAIN, which run() tolerates, instead
    // of hanging the board's thread.
    board->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (board->wake < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
    } else if (!open_line(board->line, options.link, options.raw_line, error)) {
        close(board->wake);
        // Marks the failure, so that the check below cleans up for both the eventfd and the line.
        board->wake = -1;
    }
    if (board->wake < 0) {
        std::fprintf(stderr, "boardsim: %s\n", error.c_str());
        if (board->log_file != nullptr && board->log_file != stderr) {
            std::fclose(board->log_file);
        }
        delete board;
        return nullptr;
    }
    log(*board, "line %s linked at %s", board->line.slave_path.c_str(), options.link.c_str());
    // Started last: run() uses the options, the log file and the line without taking the lock, so
    // they must be in place by now.
    board->thread = std::thread(run, std::ref(*board));
    return board;
}

void stop(Board* board) {
    if (board == nullptr) {
        return;
    }
    {
        // The flag is set before the wake-up: run() empties the counter first and reads the flags
        // after, so it cannot miss the request.
        std::lock_guard<std::mutex> hold(board->lock);
        board->stop_asked = true;
    }
    wake(board);
    // Once the thread has ended nothing else drives the line, so it can be closed here.
    board->thread.join();
    close_line(board->line);
    {
        std::lock_guard<std::mutex> hold(board->lock);
        board->status.vanished = true;
        board->status.host_open = false;
    }
    board->changed.notify_all();
    // position() takes the lock itself, so this must stay outside the block above: the mutex is
    // not recursive.
    log(*board, "stopped at position %ld", position(board));
    if (board->log_file != nullptr && board->log_file != stderr) {
        std::fclose(board->log_file);
    }
    close(board->wake);
    delete board;
}

// Only asks: the board's thread does the unplugging, possibly after this returns. Use
// wait_vanished() to see it done.
void unplug(Board* board) {
    {
        std::lock_guard<std::mutex> hold(board->lock);
        board->unplug_asked = true;
    }
    wake(board);
}

Status status(Board* board) {
    std::lock_guard<std::mutex> hold(board->lock);
    return board->status;
}

std::vector<unsigned char> received(Board* board) {
    std::lock_guard<std::mutex> hold(board->lock);
    return board->status.received;
}

long position(Board* board) {
    std::lock_guard<std::mutex> hold(board->lock);
    return board->status.position;
}

// With vanish_mid_command and vanish_after 3, the fourth command is counted here though it gets no
// answer.
long commands(Board* board) {
    std::lock_guard<std::mutex> hold(board->lock);
    return board->status.commands;
}

// A peak over the board's whole life: a new open resets the outstanding count but not this.
int max_outstanding(Board* board) {
    std::lock_guard<std::mutex> hold(board->lock);
    return board->status.max_outstanding;
}

unsigned opens(Board* board) {
    std::lock_guard<std::mutex> hold(board->lock);
    return board->status.opens;
}

std::string slave_path(Board* board) {
    return board->line.slave_path;
}

std::string log_text(Board* board) {
    std::lock_guard<std::mutex> hold(board->lock);
    return board->log;
}

bool wait_for(Board* board, const std::function<bool(const Status&)>& done,
              std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> hold(board->lock);
    // Checks `done` before sleeping, so a condition that already holds returns at once, even with
    // a zero deadline.
    return board->changed.wait_for(hold, deadline, [&] { return done(board->status); });
}

// `count` is a total since start(), across opens: after 3 bytes, waiting for 2 more takes a count
// of 5.
bool wait_received(Board* board, std::size_t count, std::chrono::milliseconds deadline) {
    return wait_for(
        board, [count](const Status& s) { return s.received.size() >= count; }, deadline);
}

bool wait_opened(Board* board, std::chrono::milliseconds deadline, unsigned times) {
    return wait_for(board, [times](const Status& s) { return s.opens >= times; }, deadline);
}

// The count rises before write_host() sends the 'r', so the host may not have the byte yet.
bool wait_answered(Board* board, long count, std::chrono::milliseconds deadline) {
    return wait_for(board, [count](const Status& s) { return s.answered >= count; }, deadline);
}

bool wait_vanished(Board* board, std::chrono::milliseconds deadline) {
    return wait_for(board, [](const Status& s) { return s.vanished; }, deadline);
}

} // namespace boardsim
