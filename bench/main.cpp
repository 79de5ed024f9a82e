// commands-host-bench: what the host costs while it waits and what it adds to
// the line's own latency, each figure measured side by side with the bare
// limit in the same run, then a table of figure, measured, target and result.
// Exit status 0 when every target is met, 1 otherwise.
#include "benchmarks.hpp"
#include "figures.hpp"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }

    // Blocks of 200 exchanges each way, 60 blocks.
    benchmark::RegisterBenchmark("exchange/sendport_vs_bare", bench::Exchange)
        ->Arg(200)
        ->Iterations(60)
        ->Unit(benchmark::kMillisecond);
    struct Single {
        const char* name;
        void (*function)(benchmark::State&);
    };
    for (const Single& single :
         {Single{"wait/ack_2s", bench::WaitAck}, Single{"wait/ready_2s", bench::WaitReady},
          Single{"wait/device_2s", bench::WaitDevice}, Single{"idle/loop_5s", bench::IdleLoop},
          Single{"latency/key_to_wire", bench::KeyToWire},
          Single{"heap/valgrind_run", bench::Heap}}) {
        benchmark::RegisterBenchmark(single.name, single.function)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nOne core is 100%%; this machine has %ld online.\n",
                sysconf(_SC_NPROCESSORS_ONLN));
    bench::print_table(stdout);
    return bench::all_passed() ? 0 : 1;
}
