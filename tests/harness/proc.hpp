// proc: what /proc tells of a process -- its state, its CPU time, its signal
// masks. (The system call it sleeps in: syscalls.hpp.)
#pragma once

namespace harness {

// The state of process `pid` as /proc/PID/stat gives it: 'S' asleep, 'R'
// running, 'T' stopped by a signal, 'Z' ended but not yet reaped; '?' if it
// cannot be read.
char process_state(int pid);

// User plus system CPU time process `pid` has used, in seconds, from
// /proc/PID/stat; -1 if it cannot be read.
double cpu_seconds_of(int pid);

// How often process `pid` has given up the processor of its own accord
// (voluntary_ctxt_switches in /proc/PID/status): once for each sleep it
// begins; -1 if it cannot be read.
long long voluntary_switches(int pid);

// The signal masks of process `pid` from /proc/PID/status ("SigIgn",
// "SigCgt", "SigBlk"): whether `sig` is in the named one.
bool in_signal_mask(int pid, const char* mask, int sig);

} // namespace harness
