// Clocks and scenes for the benchmarks.
#include "probe.hpp"
#include "posix/retry.hpp"

#include <algorithm>
#include <cerrno>
#include <time.h>

namespace bench {

namespace {

double seconds_of(const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return seconds_of(t);
}

double process_cpu_seconds(pid_t pid) {
    clockid_t clock;
    timespec t{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) {
        return -1;
    }
    return seconds_of(t);
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return seconds_of(t);
}

Mark mark(pid_t pid) {
    Mark m;
    // Both marks of a pair read CPU before wall time, so the gap between the two reads largely
    // cancels in cpu_share.
    m.cpu = process_cpu_seconds(pid);
    m.wall = now_seconds();
    return m;
}

double cpu_share(const Mark& from, const Mark& to) {
    double wall = to.wall - from.wall;
    // A fraction of one core: 0.05 s of CPU over 2 s of wall time gives 0.025; several busy
    // threads can exceed 1.
    return wall > 0 ? (to.cpu - from.cpu) / wall : 0;
}

void pause_for(double seconds) {
    timespec left{};
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    // When a signal interrupts nanosleep it stores the unslept time in left, so a repeated call
    // sleeps only the rest.
    posix::retry([&] { return nanosleep(&left, &left); });
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    std::size_t middle = values.size() / 2;
    // For 4, 1, 3, 2 middle is 2, giving (2 + 3) / 2 = 2.5.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

Scene::~Scene() {
    host.kill();
    if (board != nullptr) {
        boardsim::stop(board);
    }
}

bool Scene::plug(boardsim::Options options) {
    // Replaces any link the caller set, since launch uses this same directory and the program
    // opens ./ttyACM0.
    options.link = dir.file("ttyACM0");
    board = boardsim::start(options);
    return board != nullptr;
}

bool Scene::launch(const std::string& exe, const std::vector<std::string>& args) {
    harness::HostOptions options;
    options.exe = exe;
    options.args = args;
    options.dir = dir.path();
    return host.start(options);
}

bool Scene::wait_ready() {
    // Offset 0 takes in output printed before this call.
    return host.wait_raw(WaitingForKey, 0, patience);
}

} // namespace bench
