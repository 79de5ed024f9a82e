// syscalls: what system call a process sleeps in, by the running
// architecture's own numbers (SYS_* from <sys/syscall.h>), and whether /proc
// shows the program under test at all.
//
// /proc/PID/syscall gives the number of the call a process sleeps in and its
// six arguments. The numbers differ between architectures (read is 0 on
// x86-64, 63 on arm64, 3 on arm) and so do the calls: arm64 has no poll, so
// the C library's poll() is a ppoll() there, and a 32-bit arm C library with
// a 64-bit time_t calls ppoll_time64. A check of a "poll" takes every one of
// them.
//
// Under user-mode emulation (qemu-user through binfmt_misc) the process
// /proc shows is the emulator: its own host system calls in
// /proc/PID/syscall, its own signal handlers in /proc/PID/status. A test that
// reads /proc's view of the program skips there (SKIP_UNLESS_PROC_SHOWS_PROGRAM).
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>

namespace harness {

// A system call a process sleeps in: its number and its six arguments.
struct SysCall {
    long number = -1;
    std::array<unsigned long long, 6> args{};
};

// The line of /proc/PID/syscall as it stands ("running" when the process
// sleeps in no call): for failure messages.
std::string syscall_of(int pid);

// The call process `pid` sleeps in; none while it runs or cannot be read.
std::optional<SysCall> sleeping_call(int pid);

// Whether `call` is a read() of descriptor `fd`.
bool is_read(const SysCall& call, int fd);
// Whether `call` is one of the poll family: poll (where the architecture has
// it), ppoll, ppoll_time64 (where it exists).
bool is_poll(const SysCall& call);
// Whether `call` is a poll of no descriptor at all, poll(NULL, 0, ms): a
// plain sleep.
bool is_bare_sleep(const SysCall& call);
// Whether `call` is a ppoll() of `nfds` descriptors under a signal mask of its
// own (the C library's poll() on an architecture without poll passes none).
bool is_masked_ppoll(const SysCall& call, unsigned long long nfds);

// True while process `pid` sleeps in a call for which `test` holds.
bool sleeps_in(int pid, bool (*test)(const SysCall&));

// Waits (looking every 2 ms, at most `p`) until process `pid` has just begun
// a sleep in a call for which `test` holds: it sleeps in one, and has gone
// to sleep since the look before (voluntary_switches has grown). Where a wait
// that has run for some time must not be caught at its end.
bool wait_fresh_sleep(int pid, bool (*test)(const SysCall&),
                      std::chrono::milliseconds p = std::chrono::milliseconds(20000));

// Whether /proc shows the program under test itself: false under user-mode
// emulation, where it shows the emulator. Measured once: a child forked from
// this test program has, in the parent's view of /proc, the same executable
// as the test program's own /proc/self/exe -- unless an emulator answers for
// /proc/self and the child's /proc entry shows the emulator's binary.
bool proc_shows_program();
// Why not, in one line ("" when it does).
const std::string& proc_view_problem();

} // namespace harness

// SKIP_UNLESS_PROC_SHOWS_PROGRAM(): at the top of a test that reads /proc's
// view of the program (its system calls, its signal masks), skips it with the
// one-line reason where /proc shows an emulator instead.
#define SKIP_UNLESS_PROC_SHOWS_PROGRAM()                                                           \
    if (!::harness::proc_shows_program())                                                          \
    GTEST_SKIP() << ::harness::proc_view_problem()
