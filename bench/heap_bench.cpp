// The program's heap: a whole run (start-up, a move, m, Esc y) under valgrind
// with the C library's clean-up at exit turned off, so that every block ever
// allocated and not freed is listed with its stack. The program frees nothing,
// so a run whose heap summary shows no frees and whose blocks all come from
// the stdio layer's buffers allocated nothing of its own.
#include "benchmarks.hpp"
#include "figures.hpp"
#include "probe.hpp"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace bench {

namespace {

constexpr int Order = 50;
const std::string Name = "5. heap blocks of the program's own code";
const std::string Target = "0 (stdio buffers only)";

// The valgrind program on PATH, or "".
std::string find_valgrind() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string exe = (dir.empty() ? "." : dir) + "/valgrind";
        if (access(exe.c_str(), X_OK) == 0) {
            return exe;
        }
    }
    return "";
}

// A number as valgrind prints it, with thousands separators.
long number(std::string text) {
    std::erase(text, ',');
    return std::strtol(text.c_str(), nullptr, 10);
}

// One block record of the leak report.
struct Record {
    long bytes = 0;
    long blocks = 0;
    bool stdio = false; // allocated by the stdio layer for a stream's buffer
    std::string caller; // the program's frame that led to it
};

// What valgrind's log says about the heap.
struct HeapReport {
    bool found = false;
    long allocs = 0;
    long frees = 0;
    long bytes = 0;
    std::vector<Record> records;
};

HeapReport read_report(const std::string& path) {
    HeapReport report;
    std::ifstream log(path);
    std::regex usage(R"(total heap usage: ([0-9,]+) allocs, ([0-9,]+) frees, ([0-9,]+) bytes)");
    std::regex record(R"(([0-9,]+) bytes in ([0-9,]+) blocks are .* in loss record)");
    std::regex frame(R"((at|by) 0x[0-9A-F]+: (.*))");
    Record* open = nullptr;
    for (std::string line; std::getline(log, line);) {
        std::smatch m;
        if (std::regex_search(line, m, usage)) {
            report.found = true;
            report.allocs = number(m[1]);
            report.frees = number(m[2]);
            report.bytes = number(m[3]);
        } else if (std::regex_search(line, m, record)) {
            report.records.push_back({number(m[1]), number(m[2]), false, ""});
            open = &report.records.back();
        } else if (open != nullptr && std::regex_search(line, m, frame)) {
            std::string where = m[2];
            if (where.find("_IO_file_doallocate") != std::string::npos) {
                open->stdio = true;
            }
            if (open->caller.empty() && where.find(".cpp:") != std::string::npos) {
                open->caller = where;
            }
        } else {
            open = nullptr;
        }
    }
    return report;
}

} // namespace

void Heap(benchmark::State& state) {
    for (auto _ : state) {
        std::string valgrind = find_valgrind();
        if (valgrind.empty()) {
            state.SkipWithError("valgrind is not installed");
            record_failure(Order, Name, Target, "no valgrind");
            return;
        }
        Scene scene;
        std::string log = scene.dir.file("valgrind.log");
        double from = now_seconds();
        if (!scene.plug() ||
            !scene.launch(valgrind,
                          {"--run-libc-freeres=no", "--run-cxx-freeres=no", "--leak-check=full",
                           "--show-leak-kinds=all", "--num-callers=40", "--log-file=" + log,
                           harness::host_sim_exe}) ||
            !scene.wait_ready()) {
            state.SkipWithError("the program did not start under valgrind");
            record_failure(Order, Name, Target, "no start");
            return;
        }
        harness::Host& host = scene.host;
        std::size_t at = host.raw_size();
        bool ran = host.send(harness::keys::right) &&
                   boardsim::wait_answered(scene.board, 1, patience) &&
                   host.wait_raw(WaitingForKey, at, patience);
        at = host.raw_size();
        ran = ran && host.send("m") && host.wait_raw("current value = 8", at, patience);
        at = host.raw_size();
        ran = ran && host.send(harness::keys::esc) &&
              host.wait_raw("Exit program (y/n)?", at, patience) && host.send("y");
        std::optional<harness::ExitStatus> exit = ran ? host.wait_exit(patience) : std::nullopt;
        state.SetIterationTime(now_seconds() - from);
        if (!exit || !exit->exited || exit->code != 0) {
            state.SkipWithError("the run under valgrind did not end with status 0");
            record_failure(Order, Name, Target, "run failed");
            return;
        }

        HeapReport report = read_report(log);
        long own = 0, listed = 0, stdio = 0, stdio_bytes = 0;
        std::string callers;
        for (const Record& r : report.records) {
            listed += r.blocks;
            if (r.stdio) {
                stdio += r.blocks;
                stdio_bytes += r.bytes;
            } else {
                own += r.blocks;
            }
            note(format("5. heap block: %ld x %ld bytes, %s, from %s", r.blocks, r.bytes,
                        r.stdio ? "a stdio stream buffer" : "NOT the stdio layer",
                        r.caller.empty() ? "(no frame of the program)" : r.caller.c_str()));
        }
        // Blocks allocated and freed again are not listed: there must be none.
        own += report.allocs - listed;
        if (!report.found) {
            state.SkipWithError("no heap summary in valgrind's log");
            record_failure(Order, Name, Target, "no heap summary");
            return;
        }
        state.counters["allocs"] = static_cast<double>(report.allocs);
        state.counters["frees"] = static_cast<double>(report.frees);
        state.counters["stdio_blocks"] = static_cast<double>(stdio);
        state.counters["own_blocks"] = static_cast<double>(own);
        record({Order, Name,
                format("%ld (%ld allocs, %ld frees, %ld bytes; %ld stdio buffer(s), %ld B)", own,
                       report.allocs, report.frees, report.bytes, stdio, stdio_bytes),
                Target, own == 0 && report.frees == 0});
    }
}

} // namespace bench
