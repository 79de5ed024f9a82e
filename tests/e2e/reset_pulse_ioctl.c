/* A stand-in for ioctl(), put before the C library with LD_PRELOAD, that
 * gives a pseudo-terminal the modem lines it lacks, so that the reset pulse of
 * the program on it can be watched:
 *  - TIOCMBIC and TIOCMBIS succeed and change nothing;
 *  - each of them, and each TIOCEXCL that succeeds (the program has just
 *    taken its port), is written as one line to the named pipe that
 *    MODEM_LINES_FIFO names, if a reader has it open:
 *      "clear <lines> <ms>", "set <lines> <ms>" or "exclusive 0 <ms>",
 *    with the modem-line bits and CLOCK_MONOTONIC in milliseconds.
 * Every other request goes to the kernel unchanged. */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* Writes one line about `what` with `lines` to the pipe, keeping errno. */
static void note(const char* what, int lines) {
    const char* path = getenv("MODEM_LINES_FIFO");
    if (path == NULL) {
        return;
    }
    int saved = errno;
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    char line[64];
    int n = snprintf(line, sizeof line, "%s %d %lld\n", what, lines,
                     (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000);
    int d = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (d >= 0) {
        /* One line, shorter than PIPE_BUF, goes in whole or not at all; a
         * full pipe loses it, and the test then misses a call and fails. */
        ssize_t written = write(d, line, (size_t)n);
        (void)written;
        close(d);
    }
    errno = saved;
}

/* The C library's ioctl(), as the program calls it. */
int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (request == TIOCMBIC || request == TIOCMBIS) {
        note(request == TIOCMBIC ? "clear" : "set", *(const int*)arg);
        return 0;
    }
    long r = syscall(SYS_ioctl, fd, request, arg);
    if (request == TIOCEXCL && r == 0) {
        note("exclusive", 0);
    }
    return (int)r;
}
