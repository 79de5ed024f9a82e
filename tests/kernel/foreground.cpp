// foreground PROGRAM [ARGS...]: runs PROGRAM with SIGINT and SIGQUIT at their
// default actions, as an operator's shell runs a program in the foreground.
// The guest's shell starts the program as a background job, and such a job
// inherits both signals ignored, which no trap in busybox's shell can undo:
// Ctrl-C at the program's exit prompt would do nothing.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: foreground PROGRAM [ARGS...]\n");
        return 2;
    }
    for (int signal : {SIGINT, SIGQUIT}) {
        if (std::signal(signal, SIG_DFL) == SIG_ERR) {
            std::fprintf(stderr, "foreground: signal: %s\n", std::strerror(errno));
            return 1;
        }
    }
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "foreground: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
