// The descriptors processes hold, read from /proc/PID/fd.
#include "proc_descriptors.hpp"

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace boardsim {

// Walks the entries of the process's fd directory, whose names are the descriptor numbers. When
// `pid` is the caller's own, the directory stream opened here is among the descriptors reported.
bool each_descriptor_of(int pid, const DescriptorSeen& seen) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) {
        return false;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char target[PATH_MAX];
        ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target);
        if (n <= 0) {
            continue; // closed meanwhile
        }
        // readlink writes no terminating NUL, so the view takes its length from `n`; it points
        // into `target` and holds only during the call.
        seen(pid, std::atoi(entry->d_name), std::string_view(target, static_cast<std::size_t>(n)));
    }
    closedir(dir);
    return true;
}

// stat follows the /proc link to the open file itself, so this works even where the link's text
// names a deleted path or one in another mount namespace.
bool descriptor_node(int pid, int number, struct stat& node) {
    const std::string fd = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(number);
    return stat(fd.c_str(), &node) == 0;
}

bool same_node(const struct stat& a, const struct stat& b) {
    const bool device = S_ISCHR(a.st_mode) || S_ISBLK(a.st_mode);
    // The type is compared too, because character and block devices are numbered separately: a
    // character 8:0 is not a block 8:0.
    return a.st_dev == b.st_dev && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) &&
           (device ? a.st_rdev == b.st_rdev : a.st_ino == b.st_ino);
}

void each_descriptor(const DescriptorSeen& seen) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return;
    }
    while (dirent* process = readdir(proc)) {
        // Only process directories start with a digit; a process whose descriptors cannot be read
        // is passed over, its false result ignored.
        if (process->d_name[0] >= '0' && process->d_name[0] <= '9') {
            each_descriptor_of(std::atoi(process->d_name), seen);
        }
    }
    closedir(proc);
}

} // namespace boardsim
