// The system call a process sleeps in, and whether /proc shows the program.
#include "syscalls.hpp"

#include "posix/retry.hpp"
#include "proc.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace harness {

std::string syscall_of(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    std::getline(file, line);
    return line;
}

std::optional<SysCall> sleeping_call(int pid) {
    std::istringstream line(syscall_of(pid));
    SysCall call;
    if (!(line >> call.number) || call.number < 0) {
        return std::nullopt; // "running", or the entry is gone
    }
    for (unsigned long long& arg : call.args) {
        std::string word;
        if (!(line >> word)) {
            return std::nullopt;
        }
        arg = std::strtoull(word.c_str(), nullptr, 16);
    }
    return call;
}

bool is_read(const SysCall& call, int fd) {
    return call.number == SYS_read && call.args[0] == static_cast<unsigned long long>(fd);
}

namespace {

bool is_ppoll(const SysCall& call) {
#ifdef SYS_ppoll_time64
    if (call.number == SYS_ppoll_time64) {
        return true;
    }
#endif
#ifdef SYS_ppoll
    if (call.number == SYS_ppoll) {
        return true;
    }
#endif
    return false;
}

} // namespace

bool is_poll(const SysCall& call) {
#ifdef SYS_poll
    if (call.number == SYS_poll) {
        return true;
    }
#endif
    return is_ppoll(call);
}

bool is_bare_sleep(const SysCall& call) {
    return is_poll(call) && call.args[0] == 0 && call.args[1] == 0;
}

bool is_masked_ppoll(const SysCall& call, unsigned long long nfds) {
    return is_ppoll(call) && call.args[1] == nfds && call.args[3] != 0;
}

bool sleeps_in(int pid, bool (*test)(const SysCall&)) {
    std::optional<SysCall> call = sleeping_call(pid);
    return call && test(*call);
}

bool wait_fresh_sleep(int pid, bool (*test)(const SysCall&), std::chrono::milliseconds p) {
    auto until = std::chrono::steady_clock::now() + p;
    long long before = voluntary_switches(pid);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        long long now = voluntary_switches(pid);
        if (now < 0) {
            return false; // the process has gone
        }
        if (now != before && sleeps_in(pid, test) && voluntary_switches(pid) == now) {
            return true;
        }
        before = now;
    }
    return false;
}

namespace {

// The target of the link `path`; "" if it cannot be read.
std::string link_target(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// Forks a child that waits on a pipe, and compares its executable as /proc
// gives it with this program's own: "" when they are the same, else the one
// line that says what /proc showed.
std::string measure_proc_view() {
    std::string self = link_target("/proc/self/exe");
    int wait_pipe[2];
    if (pipe(wait_pipe) != 0) {
        return ""; // nothing measured: assume the native case
    }
    pid_t child = fork();
    if (child == 0) {
        close(wait_pipe[1]);
        char byte;
        posix::retry([&] { return read(wait_pipe[0], &byte, 1); });
        _exit(0);
    }
    close(wait_pipe[0]);
    std::string seen = child > 0 ? link_target("/proc/" + std::to_string(child) + "/exe") : self;
    close(wait_pipe[1]);
    if (child > 0) {
        posix::retry([&] { return waitpid(child, nullptr, 0); });
    }
    if (seen.empty() || seen == self) {
        return "";
    }
    return "/proc shows the emulator " + seen +
           ", not the program (qemu-user): needs a kernel of the program's architecture";
}

} // namespace

const std::string& proc_view_problem() {
    static const std::string problem = measure_proc_view();
    return problem;
}

bool proc_shows_program() {
    return proc_view_problem().empty();
}

} // namespace harness
