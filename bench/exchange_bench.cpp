// Step command exchanges over a pty with a board that answers at once: the
// host's own serial::sendport against the bare minimum of the line (write one
// byte, poll, read one byte), on the same descriptor and board, in blocks that
// alternate so that both see the same machine.
#include "benchmarks.hpp"
#include "figures.hpp"
#include "probe.hpp"

#include "link/port.hpp"
#include "posix/retry.hpp"
#include "protocol/protocol.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace bench {

namespace {

constexpr int Order = 10;
constexpr unsigned char Code = 24; // one step clockwise

// One step command and its 'r' the bare way; false when the line failed.
bool reference_exchange(int fd) {
    unsigned char code = Code;
    ssize_t n = posix::retry([&] { return write(fd, &code, 1); });
    if (n != 1) {
        return false;
    }
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = posix::retry([&] { return poll(&p, 1, -1); });
        if (r < 0) {
            return false;
        }
        unsigned char byte = 0;
        n = posix::retry([&] { return read(fd, &byte, 1); });
        if (n == 1 && byte == protocol::AcknowledgeByte) {
            return true;
        }
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            return false;
        }
    }
}

// Wall and thread CPU seconds of one block of exchanges.
struct Block {
    double wall = 0;
    double cpu = 0;
    bool ok = true;
};

Block sendport_block(int count) {
    Block b;
    double wall = now_seconds(), cpu = thread_cpu_seconds();
    for (int i = 0; i < count; ++i) {
        serial::sendport(Code);
    }
    b.cpu = thread_cpu_seconds() - cpu;
    b.wall = now_seconds() - wall;
    return b;
}

Block reference_block(int count) {
    Block b;
    double wall = now_seconds(), cpu = thread_cpu_seconds();
    for (int i = 0; i < count && b.ok; ++i) {
        b.ok = reference_exchange(serial::fd);
    }
    b.cpu = thread_cpu_seconds() - cpu;
    b.wall = now_seconds() - wall;
    return b;
}

// Opens the host's port on the board in `dir` as the program does (the path
// ./ttyACM0 is relative to the working directory) and takes the 'X'.
bool open_host_port(const harness::TempDir& dir) {
    int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here < 0 || chdir(dir.path().c_str()) != 0) {
        return false;
    }
    serial::openport();
    bool back = fchdir(here) == 0;
    close(here);
    if (!back || serial::fd < 0) {
        return false;
    }
    pollfd p{serial::fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(patience.count())) != 1) {
        return false;
    }
    serial::waitport();
    return true;
}

} // namespace

void Exchange(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string name = "1. exchange rate, sendport / bare loop";
    const std::string target = ">= 0.95";
    harness::TempDir dir;
    boardsim::Options options;
    options.link = dir.file("ttyACM0");
    boardsim::Board* board = boardsim::start(options);
    if (board == nullptr || !open_host_port(dir)) {
        state.SkipWithError("cannot open the host's port on the simulated board");
        record_failure(Order, name, target, "no port");
        if (board != nullptr) {
            boardsim::stop(board);
        }
        return;
    }

    std::vector<double> rate_ratios, cpu_ratios;
    Block host_total, bare_total;
    bool host_first = true, ok = true;
    for (auto _ : state) {
        Block host, bare;
        if (host_first) {
            host = sendport_block(count);
            bare = reference_block(count);
        } else {
            bare = reference_block(count);
            host = sendport_block(count);
        }
        host_first = !host_first;
        ok = ok && bare.ok;
        rate_ratios.push_back(bare.wall / host.wall);
        cpu_ratios.push_back(host.cpu / bare.cpu);
        host_total.wall += host.wall;
        host_total.cpu += host.cpu;
        bare_total.wall += bare.wall;
        bare_total.cpu += bare.cpu;
    }

    auto exchanges = static_cast<double>(state.iterations()) * count;
    boardsim::Status seen = boardsim::status(board);
    close(serial::fd);
    serial::fd = -1;
    boardsim::stop(board);
    if (!ok || seen.answered != static_cast<long>(2 * exchanges) || seen.max_outstanding != 1) {
        state.SkipWithError("the exchanges did not all complete one at a time");
        record_failure(Order, name, target, "exchanges lost");
        return;
    }

    double rate = median(rate_ratios), cpu = median(cpu_ratios);
    state.SetItemsProcessed(static_cast<int64_t>(2 * exchanges));
    state.counters["host_us"] = host_total.wall / exchanges * 1e6;
    state.counters["bare_us"] = bare_total.wall / exchanges * 1e6;
    state.counters["host_cpu_us"] = host_total.cpu / exchanges * 1e6;
    state.counters["bare_cpu_us"] = bare_total.cpu / exchanges * 1e6;
    state.counters["rate_ratio"] = rate;
    state.counters["cpu_ratio"] = cpu;
    record({Order, name,
            format("%.3f (%.1f us vs %.1f us a round trip)", rate,
                   host_total.wall / exchanges * 1e6, bare_total.wall / exchanges * 1e6),
            target, rate >= 0.95});
    record({Order + 1, "1. CPU per exchange, sendport / bare loop",
            format("%.3f (%.2f us vs %.2f us)", cpu, host_total.cpu / exchanges * 1e6,
                   bare_total.cpu / exchanges * 1e6),
            "<= 1.10 (bench's own bound)", cpu <= 1.10});
}

} // namespace bench
