// What /proc tells of a process.
#include "proc.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace harness {

namespace {

// /proc/PID/stat after the command's name (which may hold blanks and
// parentheses): from the state, field 3, on; "" if it cannot be read. (Its one
// line is read by getline, which takes a failed read as the stream's bad
// state: a process that ends between the open and the read gives ESRCH,
// which an istreambuf_iterator would throw.)
std::string stat_fields(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(file, text);
    std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? std::string()
                                                                  : text.substr(close + 2);
}

} // namespace

char process_state(int pid) {
    std::string fields = stat_fields(pid);
    return fields.empty() ? '?' : fields[0];
}

double cpu_seconds_of(int pid) {
    std::istringstream fields(stat_fields(pid));
    std::string field;
    double ticks = 0;
    int index = 3; // state (3) ... utime (14), stime (15)
    // The index reaches 16 only when fields 3 to 15 have all been read; an empty or short line
    // leaves it lower, which gives -1 below.
    for (; index <= 15 && fields >> field; ++index) {
        if (index >= 14) {
            ticks += std::stod(field);
        }
    }
    // At 100 ticks a second, 250 ticks are 2.5 s.
    return index <= 15 ? -1 : ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long long voluntary_switches(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string name = "voluntary_ctxt_switches:";
    while (std::getline(status, line)) {
        // Must match at the start of the line: "nonvoluntary_ctxt_switches:" contains the same
        // text further on.
        if (line.rfind(name, 0) == 0) {
            return std::stoll(line.substr(name.size()));
        }
    }
    return -1;
}

bool in_signal_mask(int pid, const char* mask, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::string name = std::string(mask) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(name, 0) == 0) {
            unsigned long long bits = std::stoull(line.substr(name.size()), nullptr, 16);
            // Bit 0 stands for signal 1, so a mask of 2 holds signal 2. `sig` must lie in 1 to 64
            // for the shift to be defined.
            return ((bits >> (sig - 1)) & 1ULL) != 0;
        }
    }
    // A process that cannot be read gives the same answer as a signal not in the mask.
    return false;
}

} // namespace harness
