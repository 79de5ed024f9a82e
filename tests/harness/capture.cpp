// What a piece of the host's code writes to stdout, taken in-process.
#include "harness.hpp"

#include <cstdio>
#include <unistd.h>

namespace harness {

std::string captured_stdout(const std::function<void()>& run) {
    std::fflush(stdout);
    int saved = dup(1);
    FILE* sink = std::tmpfile();
    dup2(fileno(sink), 1);
    run();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    std::rewind(sink);
    for (int c; (c = std::fgetc(sink)) != EOF;) {
        out.push_back(static_cast<char>(c));
    }
    std::fclose(sink);
    return out;
}

} // namespace harness
