// Key-to-wire latency: from the bytes of Cursor right written to the
// program's terminal to the step command arriving at the simulated board.
// The key poll can only know the key stood alone once 0.1 s has passed without
// a further byte, so the floor is one VTIME=1 read that times out; the same
// run measures such a bare read, in samples alternating with the program's.
#include "benchmarks.hpp"
#include "figures.hpp"
#include "posix/retry.hpp"
#include "probe.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <termios.h>
#include <unistd.h>

namespace bench {

namespace {

constexpr int Order = 40;
constexpr int Samples = 30;
const std::string Name = "4. key-to-wire latency above a bare read";
const std::string Target = "<= 5 ms";

// A pty whose slave reads raw with VMIN 0, VTIME 1, as the key poll's do.
struct BareLine {
    int master = -1;
    int slave = -1;
    ~BareLine() {
        if (slave >= 0) {
            close(slave);
        }
        if (master >= 0) {
            close(master);
        }
    }
    bool open_line() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0) {
            return false;
        }
        slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (slave < 0 || tcgetattr(slave, &t) != 0) {
            return false;
        }
        t.c_lflag = 0;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 1;
        return tcsetattr(slave, TCSANOW, &t) == 0;
    }
    // Seconds one read with nothing arriving takes; -1 if a byte came.
    double timed_read() {
        unsigned char byte;
        double from = now_seconds();
        ssize_t n = posix::retry([&] { return read(slave, &byte, 1); });
        double took = now_seconds() - from;
        return n == 0 ? took : -1;
    }
};

} // namespace

void KeyToWire(benchmark::State& state) {
    for (auto _ : state) {
        BareLine bare;
        Scene scene;
        if (!bare.open_line()) {
            state.SkipWithError("no pty for the bare read");
            record_failure(Order, Name, Target, "no pty");
            return;
        }
        if (!scene.plug() || !scene.launch() || !scene.wait_ready()) {
            state.SkipWithError("the program did not start");
            record_failure(Order, Name, Target, "no start");
            return;
        }
        // Keys come at any moment of the loop's pass, and neither read may start
        // in step with the clock tick that ended the one before: a random pause
        // before each sample.
        std::mt19937 random(4);
        std::uniform_int_distribution<int> phase_ms(0, 100);
        std::vector<double> host_ms, bare_ms;
        for (int i = 0; i < Samples; ++i) {
            pause_for(phase_ms(random) / 1e3);
            double read_took = bare.timed_read();
            if (read_took < 0) {
                state.SkipWithError("the bare read got a byte");
                record_failure(Order, Name, Target, "bare read");
                return;
            }
            bare_ms.push_back(read_took * 1e3);

            pause_for(phase_ms(random) / 1e3);
            double sent = now_seconds();
            if (!scene.host.send(harness::keys::right) ||
                !boardsim::wait_received(scene.board, static_cast<std::size_t>(i + 1), patience)) {
                state.SkipWithError("no step command");
                record_failure(Order, Name, Target, "no step command");
                return;
            }
            host_ms.push_back((now_seconds() - sent) * 1e3);
            // Back in the loop: the waiting message after the move.
            if (!boardsim::wait_answered(scene.board, i + 1, patience) ||
                !scene.host.wait_raw(WaitingForKey, scene.host.raw_size(), patience)) {
                state.SkipWithError("the program did not go back to its loop");
                record_failure(Order, Name, Target, "no loop");
                return;
            }
        }
        double host = median(host_ms), floor = median(bare_ms);
        double worst = *std::max_element(host_ms.begin(), host_ms.end());
        state.SetIterationTime(host / 1e3);
        state.counters["host_ms"] = host;
        state.counters["bare_ms"] = floor;
        state.counters["above_ms"] = host - floor;
        state.counters["host_max_ms"] = worst;
        record({Order, Name,
                format("%+.2f ms (median %.2f vs %.2f ms; max %.2f; %d each)", host - floor, host,
                       floor, worst, Samples),
                Target, host - floor <= 5.0});
    }
}

} // namespace bench
