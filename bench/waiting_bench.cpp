// CPU of the whole program while it waits: for the 'r' of a slow step, for the
// 'X' of a booting board, for a device that is not there, and idling in its
// control loop. Each figure is the program's CPU time over the wall time of
// the span, read with nanosecond resolution from the process's CPU clock.
#include "benchmarks.hpp"
#include "figures.hpp"
#include "probe.hpp"

namespace bench {

namespace {

// Sets the board's step rate, its boot time and the sleep in WaitDevice. The benchmark names spell
// out the seconds by hand, so a change here needs one there too.
constexpr double WaitSeconds = 2.0;
constexpr double IdleSeconds = 5.0;
const std::string WaitTarget = "<= 1% of a core";
const std::string IdleTarget = "<= 0.5% of a core";

// Records a waiting figure and its counters.
void report(benchmark::State& state, int order, const std::string& name, const std::string& target,
            double limit, const Mark& from, const Mark& to) {
    double share = cpu_share(from, to);
    // The span between the marks is handed over as the iteration's time, so that starting the
    // board and the program is left out of it.
    state.SetIterationTime(to.wall - from.wall);
    state.counters["wall_s"] = to.wall - from.wall;
    state.counters["cpu_us"] = (to.cpu - from.cpu) * 1e6;
    state.counters["cpu_pct"] = share * 100;
    record({order, name,
            format("%.4f%% (%.0f us CPU in %.2f s)", share * 100, (to.cpu - from.cpu) * 1e6,
                   to.wall - from.wall),
            target, share <= limit});
}

// Marks the end of a span: fails when the program's CPU clock is unreadable.
bool valid(const Mark& from, const Mark& to) {
    // Without this test two unreadable clocks would both give -1, their difference would be 0, and
    // the figure would pass as a perfect one.
    return from.cpu >= 0 && to.cpu >= 0;
}

} // namespace

void WaitAck(benchmark::State& state) {
    const std::string name = "2. CPU waiting 2 s for 'r'";
    // Each pass builds a new scene, torn down at the end of the pass or by an early return. The
    // library lets this loop be left early only after SkipWithError.
    for (auto _ : state) {
        Scene scene;
        boardsim::Options options;
        options.steps_per_second = 1.0 / WaitSeconds; // the one step takes 2 s
        // The order matters: the board's link is there before the program starts, and the key goes
        // out only once the program is polling for keys.
        if (!scene.plug(options) || !scene.launch() || !scene.wait_ready() ||
            !scene.host.send(harness::keys::right)) {
            state.SkipWithError("the program did not start");
            record_failure(20, name, WaitTarget, "no start");
            return;
        }
        // The span opens only when the board has the step command, which keeps start-up and the
        // handling of the key out of the figure.
        if (!boardsim::wait_received(scene.board, 1, patience)) {
            state.SkipWithError("no step command");
            record_failure(20, name, WaitTarget, "no step command");
            return;
        }
        Mark from = mark(scene.host.pid());
        // The board's answer closes the span, not a fixed sleep, so the marks enclose just the
        // wait for it.
        bool answered = boardsim::wait_answered(scene.board, 1, patience);
        Mark to = mark(scene.host.pid());
        if (!answered || !valid(from, to)) {
            state.SkipWithError("no answer");
            record_failure(20, name, WaitTarget, "no answer");
            return;
        }
        report(state, 20, name, WaitTarget, 0.01, from, to);
    }
}

void WaitReady(benchmark::State& state) {
    const std::string name = "2. CPU waiting 2 s for 'X' (boot)";
    for (auto _ : state) {
        Scene scene;
        boardsim::Options options;
        // 2.0 s becomes 2000 ms of boot.
        options.boot_ms = static_cast<unsigned>(WaitSeconds * 1000);
        // Waits for the board message and not with wait_ready, since the boot is what is measured
        // here and the key message belongs to a later stage.
        if (!scene.plug(options) || !scene.launch() ||
            !scene.host.wait_raw(WaitingForBoard, 0, patience)) {
            state.SkipWithError("the program did not start");
            record_failure(21, name, WaitTarget, "no start");
            return;
        }
        Mark from = mark(scene.host.pid());
        // Ends the span at the first ready byte the board counts; >= still holds if more than one
        // has been sent by the time of the look.
        bool ready = boardsim::wait_for(
            scene.board, [](const boardsim::Status& s) { return s.readies >= 1; }, patience);
        Mark to = mark(scene.host.pid());
        if (!ready || !valid(from, to)) {
            state.SkipWithError("no ready byte");
            record_failure(21, name, WaitTarget, "no ready byte");
            return;
        }
        report(state, 21, name, WaitTarget, 0.01, from, to);
    }
}

void WaitDevice(benchmark::State& state) {
    const std::string name = "2. CPU waiting 2 s for the device";
    for (auto _ : state) {
        Scene scene; // no board: ./ttyACM0 is missing
        if (!scene.launch() || !scene.host.wait_raw(WaitingForBoard, 0, patience)) {
            state.SkipWithError("the program did not start");
            record_failure(22, name, WaitTarget, "no start");
            return;
        }
        Mark from = mark(scene.host.pid());
        // With no board there is no event to end the span, so a fixed sleep does.
        pause_for(WaitSeconds);
        Mark to = mark(scene.host.pid());
        // A program that ended early would use almost no CPU and seem to meet the target, so it
        // must still be running after the span.
        if (!valid(from, to) || !scene.host.running()) {
            state.SkipWithError("the program ended");
            record_failure(22, name, WaitTarget, "the program ended");
            return;
        }
        report(state, 22, name, WaitTarget, 0.01, from, to);
    }
}

void IdleLoop(benchmark::State& state) {
    const std::string name = "3. CPU idling 5 s in the control loop";
    for (auto _ : state) {
        Scene scene;
        if (!scene.plug() || !scene.launch() || !scene.wait_ready()) {
            state.SkipWithError("the program did not start");
            record_failure(30, name, IdleTarget, "no start");
            return;
        }
        // Taken before the first mark, so that the messages of start-up, wait_ready's among them,
        // are not counted as passes.
        std::size_t start = scene.host.raw_size();
        Mark from = mark(scene.host.pid());
        pause_for(IdleSeconds);
        Mark to = mark(scene.host.pid());
        if (!valid(from, to) || !scene.host.running()) {
            state.SkipWithError("the program ended");
            record_failure(30, name, IdleTarget, "the program ended");
            return;
        }
        // The passes of the loop in the span: one waiting message each.
        std::string out = scene.host.raw();
        double passes = 0;
        // Counts the matches from start on; going on at + 1 finds the next message, as this text
        // cannot overlap itself.
        for (std::size_t at = out.find(WaitingForKey, start); at != std::string::npos;
             at = out.find(WaitingForKey, at + 1)) {
            ++passes;
        }
        double share = cpu_share(from, to);
        state.SetIterationTime(to.wall - from.wall);
        state.counters["cpu_pct"] = share * 100;
        state.counters["passes"] = passes;
        // With no pass counted the cost is given as 0, not divided by zero. For example, 0.01 s of
        // CPU over 50 passes is 200 us each.
        state.counters["cpu_us_per_pass"] = passes > 0 ? (to.cpu - from.cpu) / passes * 1e6 : 0;
        record({30, name,
                format("%.4f%% (%.0f passes, %.1f us CPU each)", share * 100, passes,
                       passes > 0 ? (to.cpu - from.cpu) / passes * 1e6 : 0.0),
                IdleTarget, share <= 0.005});
    }
}

} // namespace bench
