// A program on a pseudo-terminal, its output fed to libvterm by a thread that
// keeps draining the terminal so the program never blocks on it.
#include "harness.hpp"
#include "posix/retry.hpp"
#include "proc.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `until`, for poll(); never negative.
int millis_left(Clock::time_point until) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Closes `fd` if open and marks it closed.
void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Sets O_NONBLOCK on `fd`.
bool make_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The environment for the program: ours, with `extra` added or replaced, and
// TERM set when it is missing.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    auto put = [&env](const std::string& entry, bool replace) {
        std::string name = entry.substr(0, entry.find('=') + 1);
        for (auto& old : env) {
            if (old.compare(0, name.size(), name) == 0) {
                if (replace) {
                    old = entry;
                }
                return;
            }
        }
        env.push_back(entry);
    };
    put("TERM=xterm", false);
    for (const auto& entry : extra) {
        put(entry, true);
    }
    return env;
}

// Reports `error` (an errno) to the starting test, then ends. Only
// async-signal-safe calls here.
[[noreturn]] void report_and_end(int report, int error) {
    posix::retry([&] { return write(report, &error, sizeof error); });
    _exit(127);
}

// Sets every signal's action to `handler`, or only those of `which`.
void set_actions(void (*handler)(int), std::initializer_list<int> which = {}) {
    struct sigaction action{};
    action.sa_handler = handler;
    if (which.size() == 0) {
        for (int sig = 1; sig < NSIG; ++sig) {
            sigaction(sig, &action, nullptr);
        }
    }
    for (int sig : which) {
        sigaction(sig, &action, nullptr);
    }
}

// The signals a job-control shell ignores for itself while its foreground
// job runs.
constexpr std::initializer_list<int> shell_ignores = {SIGHUP,  SIGINT,  SIGQUIT,
                                                      SIGTSTP, SIGTTIN, SIGTTOU};

// In the job-control parent: starts the program as the terminal's foreground
// job, tells the test its pid (negated, to tell it from an errno), waits for
// it and ends as it ended. Only async-signal-safe calls here.
[[noreturn]] void lead_job(const char* exe, char** argv, char** envp, int report) {
    set_actions(SIG_IGN, shell_ignores);
    pid_t job = fork();
    if (job < 0) {
        report_and_end(report, errno);
    }
    if (job == 0) {
        // A group of its own, made the foreground group (SIGTTOU is still
        // ignored here), then every action back to the default.
        setpgid(0, 0);
        tcsetpgrp(2, getpid());
        set_actions(SIG_DFL);
        execve(exe, argv, envp);
        report_and_end(report, errno);
    }
    // Both sides set the group, so that it stands whichever runs first.
    setpgid(job, job);
    tcsetpgrp(2, job);
    int told = -job;
    posix::retry([&] { return write(report, &told, sizeof told); });
    close(report);
    int status = 0;
    while (waitpid(job, &status, 0) < 0) {
        if (errno != EINTR) {
            _exit(127);
        }
    }
    if (WIFEXITED(status)) {
        _exit(WEXITSTATUS(status));
    }
    int sig = WTERMSIG(status);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    set_actions(SIG_DFL, {sig});
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    kill(getpid(), sig);
    _exit(128 + sig);
}

// In the forked child: the descriptors in place, then the program, or the
// job-control parent that runs it. Only async-signal-safe calls here.
[[noreturn]] void become_program(int slave, int in, int out, const char* dir, const char* exe,
                                 char** argv, char** envp, int report, bool job_control) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    set_actions(SIG_DFL);
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(slave, 2) < 0 || (dir[0] != '\0' && chdir(dir) < 0)) {
        report_and_end(report, errno);
    }
    if (job_control) {
        lead_job(exe, argv, envp, report);
    }
    execve(exe, argv, envp);
    report_and_end(report, errno);
}

} // namespace

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

bool Host::start(const HostOptions& o) {
    if (pid_ > 0) {
        std::fprintf(stderr, "harness: a Host starts one program only\n");
        return false;
    }
    // A write into the stdin pipe of a program that has ended must fail, not
    // kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    stdout_tty_ = o.stdout_tty;
    int slave = -1;
    int in[2] = {-1, -1}, out[2] = {-1, -1}, report[2] = {-1, -1};
    auto fail = [&](const std::string& what) {
        std::fprintf(stderr, "harness: cannot start %s: %s: %s\n", o.exe.c_str(), what.c_str(),
                     std::strerror(errno));
        for (int* fd : {&slave, &in[0], &in[1], &out[0], &out[1], &report[0], &report[1]}) {
            close_fd(*fd);
        }
        close_fd(master_);
        return false;
    };
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) {
        return fail("posix_openpt");
    }
    char name[128];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
        return fail("grantpt/unlockpt/ptsname");
    }
    winsize size{};
    size.ws_row = o.rows;
    size.ws_col = o.cols;
    if (ioctl(master_, TIOCSWINSZ, &size) != 0) {
        return fail("TIOCSWINSZ");
    }
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        return fail(std::string("open ") + name);
    }
    if ((!o.stdin_tty && pipe2(in, O_CLOEXEC) != 0) ||
        (!o.stdout_tty && pipe2(out, O_CLOEXEC) != 0) || pipe2(report, O_CLOEXEC) != 0) {
        return fail("pipe2");
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        return fail("eventfd");
    }

    int rows = o.screen_rows != 0 ? static_cast<int>(o.screen_rows) : o.rows != 0 ? o.rows : 24;
    int cols = o.screen_cols != 0 ? static_cast<int>(o.screen_cols) : o.cols != 0 ? o.cols : 80;
    screen_ = std::make_unique<StreamScreen>(rows, cols);

    std::vector<std::string> args{o.exe};
    args.insert(args.end(), o.args.begin(), o.args.end());
    std::vector<std::string> env = environment(o.env);
    std::vector<char*> argv = pointers(args), envp = pointers(env);

    pid_t pid = fork();
    if (pid < 0) {
        return fail("fork");
    }
    if (pid == 0) {
        become_program(slave, o.stdin_tty ? slave : in[0], o.stdout_tty ? slave : out[1],
                       o.dir.c_str(), o.exe.c_str(), argv.data(), envp.data(), report[1],
                       o.job_control);
    }
    pid_ = pid;
    parent_ = pid;
    close_fd(slave);
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(report[1]);
    in_pipe_ = in[1];
    out_pipe_ = out[0];
    // A negative number is the pid of the program under a job-control
    // parent; a positive one the errno of a failed start; nothing, a start.
    int error = 0;
    ssize_t n = posix::retry([&] { return read(report[0], &error, sizeof error); });
    if (n > 0 && error < 0) {
        pid_ = -error;
        error = 0;
        n = posix::retry([&] { return read(report[0], &error, sizeof error); });
    }
    close_fd(report[0]);
    if (n > 0) {
        reap(0);
        errno = error;
        pid_ = -1;
        parent_ = -1;
        return fail("exec");
    }
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, parent_, 0));
    if (pidfd_ < 0 || !make_nonblocking(master_) ||
        (in_pipe_ >= 0 && !make_nonblocking(in_pipe_))) {
        std::fprintf(stderr, "harness: pidfd_open/fcntl: %s\n", std::strerror(errno));
    }
    reader_ = std::thread(&Host::reader, this);
    return true;
}

Host::~Host() {
    kill();
    if (reader_.joinable()) {
        std::uint64_t one = 1;
        posix::retry([&] { return write(wake_, &one, sizeof one); });
        reader_.join();
    }
    for (int* fd : {&master_, &out_pipe_, &in_pipe_, &pidfd_, &wake_}) {
        close_fd(*fd);
    }
}

void Host::kill() {
    if (pid_ > 0 && !exit_) {
        ::kill(pid_, SIGKILL);
        reap(0);
    }
}

void Host::feed(const char* data, std::size_t size) {
    std::string answers = screen_->feed(data, size);
    // The emulated terminal's answers (to a cursor position request, say) go
    // back to the program, as a real terminal's do; best effort, like a terminal: the program may
    // not be reading.
    if (!answers.empty() && write(master_, answers.data(), answers.size()) < 0) {
        return;
    }
}

void Host::reader() {
    bool master_open = true, pipe_open = out_pipe_ >= 0;
    std::vector<char> buffer(1 << 16);
    while (master_open || pipe_open) {
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {wake_, POLLIN, 0};
        if (master_open) {
            fds[count++] = {master_, POLLIN, 0};
        }
        if (pipe_open) {
            fds[count++] = {out_pipe_, POLLIN, 0};
        }
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        for (nfds_t i = 1; i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (n <= 0) { // end of file, or EIO once the program's side is closed
                (fds[i].fd == master_ ? master_open : pipe_open) = false;
                continue;
            }
            auto size = static_cast<std::size_t>(n);
            if (fds[i].fd == out_pipe_ || stdout_tty_) {
                feed(buffer.data(), size);
            } else {
                std::lock_guard<std::mutex> hold(lock_);
                terminal_.append(buffer.data(), size);
            }
        }
    }
    screen_->end();
}

std::string Host::row(int y) {
    return screen_ ? screen_->row(y) : "";
}

std::string Host::cell(int x, int y) {
    return screen_ ? screen_->cell(x, y) : "";
}

Cursor Host::cursor() {
    return screen_ ? screen_->cursor() : Cursor{};
}

std::string Host::dump() {
    return screen_ ? screen_->dump() : "(no screen: the program did not start)\n";
}

bool Host::wait_screen(const std::function<bool(const Screen&)>& done, Patience p) {
    return screen_ && screen_->wait_screen(done, p);
}

bool Host::wait_text(std::string_view text, Patience p) {
    return screen_ && screen_->wait_text(text, p);
}

bool Host::wait_row(int y, std::string_view text, Patience p) {
    return screen_ && screen_->wait_row(y, text, p);
}

std::string Host::raw() {
    return screen_ ? screen_->raw() : "";
}

std::size_t Host::raw_size() {
    return screen_ ? screen_->raw_size() : 0;
}

bool Host::wait_raw(std::string_view bytes, std::size_t from, Patience p, std::size_t* at) {
    return screen_ && screen_->wait_raw(bytes, from, p, at);
}

std::string Host::terminal_bytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return terminal_;
}

bool Host::send(std::string_view bytes, Patience p) {
    int fd = in_pipe_ >= 0 ? in_pipe_ : master_;
    if (fd < 0) {
        return false;
    }
    auto until = Clock::now() + p;
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            return false;
        }
        pollfd room{fd, POLLOUT, 0};
        int r = poll(&room, 1, millis_left(until));
        if (r == 0) {
            return false;
        }
        if (r < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

void Host::close_stdin() {
    close_fd(in_pipe_);
}

void Host::hang_up() {
    if (reader_.joinable()) {
        std::uint64_t one = 1;
        posix::retry([&] { return write(wake_, &one, sizeof one); });
        reader_.join();
    }
    close_fd(master_);
    if (screen_) {
        screen_->end();
    }
}

bool Host::resize(unsigned short rows, unsigned short cols) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    // The emulated screen first: the new size sends SIGWINCH at once, and
    // what the program draws for it must not reach a screen of the old size.
    screen_->resize(rows, cols);
    return ioctl(master_, TIOCSWINSZ, &size) == 0;
}

bool Host::signal(int sig) {
    return running() && ::kill(pid_, sig) == 0;
}

void Host::reap(int options) {
    if (pid_ <= 0 || exit_) {
        return;
    }
    int status = 0;
    rusage usage{};
    pid_t r = posix::retry([&] { return wait4(parent_, &status, options, &usage); });
    if (r != parent_) {
        return;
    }
    ExitStatus e;
    e.exited = WIFEXITED(status);
    e.code = e.exited ? WEXITSTATUS(status) : -1;
    e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    exit_ = e;
    cpu_at_exit_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool Host::running() {
    reap(WNOHANG);
    return pid_ > 0 && !exit_;
}

std::optional<ExitStatus> Host::wait_exit(Patience p) {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    auto until = Clock::now() + p;
    if (pidfd_ < 0) {
        reap(0);
    }
    for (reap(WNOHANG); !exit_; reap(WNOHANG)) {
        pollfd ended{pidfd_, POLLIN, 0};
        int r = poll(&ended, 1, millis_left(until));
        if (r == 0) {
            reap(WNOHANG);
            if (!exit_) {
                return std::nullopt;
            }
        } else if (r < 0 && errno != EINTR) {
            reap(0);
        }
    }
    screen_->wait_end(std::chrono::duration_cast<Patience>(until - Clock::now()));
    return exit_;
}

std::optional<termios> Host::modes() {
    termios t{};
    if (master_ < 0 || tcgetattr(master_, &t) != 0) {
        return std::nullopt;
    }
    return t;
}

double Host::cpu_seconds() {
    return exit_ ? cpu_at_exit_ : cpu_seconds_of(pid_);
}

} // namespace harness
