// Other programs on the board's line, and /proc's view of who holds it.
#include "peers.hpp"
#include "posix/retry.hpp"

#include "sim/proc_descriptors.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

std::string find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    // The fixed directories come after those of PATH, so a program on PATH wins, and the system
    // tools are still found when PATH is unset or leaves out the sbin directories.
    std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/bin:/bin:/usr/sbin:/sbin";
    std::stringstream list(dirs);
    for (std::string dir; std::getline(list, dir, ':');) {
        // An unset PATH makes the list begin with a colon, which yields an empty entry; without
        // this skip it would become a search of the root directory.
        if (dir.empty()) {
            continue;
        }
        std::string candidate = dir + "/" + std::string(name);
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

std::vector<std::string> as_nobody(const std::vector<std::string>& argv) {
    std::vector<std::string> out{find_program("setpriv"), "--reuid=65534", "--regid=65534",
                                 "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

HostOptions program_options(const std::vector<std::string>& argv) {
    HostOptions o;
    // at() throws on an empty argv, before begin() + 1 below could step past its end.
    o.exe = argv.at(0);
    o.args.assign(argv.begin() + 1, argv.end());
    return o;
}

bool open_to_all(const std::string& dir, const std::string& slave) {
    return chmod(dir.c_str(), 0755) == 0 && chmod(slave.c_str(), 0666) == 0;
}

std::string copy_for_all(const std::string& exe, const std::string& dir) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is taken whole.
    std::string copy = dir + "/" + exe.substr(exe.rfind('/') + 1);
    std::ifstream from(exe, std::ios::binary);
    std::ofstream to(copy, std::ios::binary | std::ios::trunc);
    to << from.rdbuf();
    // Closed before the check so that a failed final flush shows in the stream's state, and
    // because Linux refuses to execute a file still open for writing (ETXTBSY).
    to.close();
    if (!from || !to || chmod(copy.c_str(), 0755) != 0) {
        return "";
    }
    return copy;
}

namespace {

// The numbers of the descriptors process `pid` holds on `path` (see
// descriptors_on); none if the process cannot be read, and then `readable`
// false. While `path` is there, a descriptor is on it when it is on its
// device; once it is gone, when its link shows it deleted and it lies on the
// filesystem of the path's directory (a pty's slave, its devpts instance).
std::vector<int> descriptor_numbers(int pid, const std::string& path, bool& readable) {
    std::vector<int> numbers;
    struct stat node{};
    const bool present = stat(path.c_str(), &node) == 0;
    struct stat directory{};
    const bool known =
        present || stat(path.substr(0, path.rfind('/') + 1).c_str(), &directory) == 0;
    readable = boardsim::each_descriptor_of(pid, [&](int, int number, std::string_view to) {
        struct stat held{};
        if (!known || !boardsim::descriptor_node(pid, number, held)) {
            return;
        }
        // With the node gone only the link's text is left to match, such as "/dev/pts/5
        // (deleted)"; the device comparison rules out a path of the same name on another
        // filesystem.
        if (present ? boardsim::same_node(held, node)
                    : to == path + " (deleted)" && held.st_dev == directory.st_dev) {
            numbers.push_back(number);
        }
    });
    return numbers;
}

} // namespace

int descriptors_on(int pid, const std::string& path) {
    bool readable = false;
    std::vector<int> numbers = descriptor_numbers(pid, path, readable);
    return readable ? static_cast<int>(numbers.size()) : -1;
}

int copy_descriptor(int pid, const std::string& path) {
    bool readable = false;
    std::vector<int> numbers = descriptor_numbers(pid, path, readable);
    // An unreadable process also leaves the list empty, so it too ends as ENOENT.
    if (numbers.empty()) {
        errno = ENOENT;
        return -1;
    }
    int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) {
        return -1;
    }
    int copy = static_cast<int>(syscall(SYS_pidfd_getfd, process, numbers.front(), 0));
    // close() may overwrite errno, so the outcome of pidfd_getfd is kept across it for the caller.
    int error = errno;
    close(process);
    errno = error;
    return copy;
}

bool holds_flock(int pid) {
    std::ifstream locks("/proc/locks");
    std::string pid_text = std::to_string(pid);
    for (std::string line; std::getline(locks, line);) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:19:3 0 EOF"
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, holder;
        fields >> number >> kind >> advisory >> mode >> holder;
        // A process still waiting for a lock is listed with "->" in the second field, so it does
        // not count as a holder.
        if (kind == "FLOCK" && holder == pid_text) {
            return true;
        }
    }
    return false;
}

bool write_lock_file(const std::string& path, int pid) {
    std::FILE* f = std::fopen(path.c_str(), "we");
    if (f == nullptr) {
        return false;
    }
    bool written = std::fprintf(f, "%10d\n", pid) > 0;
    // fclose comes first so that the file is closed even after a failed print; it also reports
    // buffered data that could not be written.
    return std::fclose(f) == 0 && written;
}

int dead_pid() {
    pid_t child = fork();
    if (child == 0) {
        // _exit skips the exit handlers and stdio buffers inherited from the test, which would
        // otherwise run or be flushed twice.
        _exit(0);
    }
    int status = 0;
    if (child > 0) {
        // Until it is waited for, the ended child stays a zombie and its pid still counts as
        // existing. A failed fork skips this and returns -1.
        posix::retry([&] { return waitpid(child, &status, 0); });
    }
    return child;
}

} // namespace harness
