// The benchmarks of commands-host-bench, registered in this order by main.
#pragma once

#include <benchmark/benchmark.h>

namespace bench {

// 1. Step command exchanges: serial::sendport against a bare write/poll/read
//    loop on the same line, in alternating blocks.
void Exchange(benchmark::State& state);

// 2. CPU of the program while it waits for an 'r', for the 'X' and for the
//    device to appear.
void WaitAck(benchmark::State& state);
void WaitReady(benchmark::State& state);
void WaitDevice(benchmark::State& state);

// 3. CPU of the program idling in its control loop.
void IdleLoop(benchmark::State& state);

// 4. From Cursor right typed to the step command at the board, against a
//    bare VTIME=1 read, in alternating samples.
void KeyToWire(benchmark::State& state);

// 5. The program's heap use under valgrind.
void Heap(benchmark::State& state);

} // namespace bench
