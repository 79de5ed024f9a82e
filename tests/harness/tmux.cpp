// A program inside tmux, driven through tmux's own commands.
#include "tmux.hpp"

#include "posix/retry.hpp"
#include "proc.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Drives one tmux server by spawning a short-lived tmux client for each command, all joined by the
// private socket path that start() sets. Commands and queries go through run(), which collects the
// client's output and reports whether it exited with 0; format() and screen() turn that output
// into values and rows, and the waits poll them. So start() must come first, and each query costs
// a process.
extern char** environ;

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

// Our environment without TMUX, so that the server is never taken for a
// nested one.
std::vector<std::string> tmux_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // The "=" is part of the comparison, so other variables that merely begin with TMUX, such
        // as TMUX_TMPDIR, are passed on.
        if (std::strncmp(*e, "TMUX=", 5) != 0 && std::strncmp(*e, "TMUX_PANE=", 10) != 0) {
            env.emplace_back(*e);
        }
    }
    return env;
}

} // namespace

Tmux::~Tmux() {
    if (started_) {
        run({"kill-server"});
    }
}

bool Tmux::run(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> all{"tmux", "-S", socket_};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> env = tmux_environment();
    std::vector<char*> argv = pointers(all), envp = pointers(env);

    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the spawned client, except for the copy that dup2
    // puts on its stdout. Its stderr is not redirected, so complaints appear on the test's own.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        std::perror("harness: pipe2");
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, hence strerror(error) below.
    int error = posix_spawnp(&pid, "tmux", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the write end open, the read loop below would never see the end of
    // the output.
    close(pipe_fds[1]);
    if (error != 0) {
        std::fprintf(stderr, "harness: cannot run tmux: %s\n", std::strerror(error));
        close(pipe_fds[0]);
        return false;
    }
    std::string text;
    char buffer[4096];
    // The output is drained before waitpid: a client blocked on a full pipe could not exit, and
    // the wait would not end.
    for (;;) {
        ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipe_fds[0]);
    int status = 0;
    posix::retry([&] { return waitpid(pid, &status, 0); });
    if (out != nullptr) {
        *out = text;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Tmux::start(const TmuxOptions& o) {
    // Set before the first run(), which passes it to tmux with -S.
    socket_ = o.dir + "/tmux.sock";
    std::string config = o.dir + "/tmux.conf";
    {
        // In the file, not on the command line: a pane that ends before a
        // later command could set it would vanish with its status.
        std::ofstream file(config);
        file << "set -g remain-on-exit on\n"
                "set -g status off\n"
                "set -g history-limit 5000\n";
        if (!file) {
            std::fprintf(stderr, "harness: cannot write %s\n", config.c_str());
            return false;
        }
    }
    // The config file is named only here, because tmux reads it when the server starts. The pane's
    // program and arguments must come last, after the options of new-session.
    std::vector<std::string> args{"-f",          config,
                                  "new-session", "-d",
                                  "-x",          std::to_string(o.cols),
                                  "-y",          std::to_string(o.rows),
                                  "-c",          o.dir};
    for (const auto& entry : o.env) {
        args.push_back("-e");
        args.push_back(entry);
    }
    args.insert(args.end(), o.argv.begin(), o.argv.end());
    started_ = run(args);
    return started_;
}

std::vector<std::string> Tmux::screen() {
    std::string text;
    std::vector<std::string> rows;
    if (!run({"capture-pane", "-p"}, &text)) {
        return rows;
    }
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        // Empty rows are kept, but the final newline adds none: "a\n\nb\n" gives "a", "" and "b".
        rows.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return rows;
}

std::string Tmux::format(std::string_view text) {
    std::string out;
    if (!run({"display-message", "-p", std::string(text)}, &out)) {
        return "";
    }
    // display-message ends its output with a newline; only that one is removed.
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

long Tmux::history_size() {
    long n = -1;
    // When tmux fails, format() gives "", nothing is converted and the result is -1.
    return std::sscanf(format("#{history_size}").c_str(), "%ld", &n) == 1 ? n : -1;
}

std::string Tmux::current_command() {
    return format("#{pane_current_command}");
}

int Tmux::pane_pid() {
    int n = -1;
    return std::sscanf(format("#{pane_pid}").c_str(), "%d", &n) == 1 ? n : -1;
}

std::optional<int> Tmux::exit_status() {
    // tmux (built with libutempter) can miss the SIGCHLD of a pane's program
    // that ends while it removes the pane's utmp record: the program stays a
    // zombie and the pane alive. A SIGCHLD of our own makes tmux look again.
    int pid = pane_pid();
    if (pid > 0 && process_state(pid) == 'Z') {
        int server = -1;
        // The server's pid must be positive, as kill() takes 0 or a negative number to mean a
        // group of processes.
        if (std::sscanf(format("#{pid}").c_str(), "%d", &server) == 1 && server > 0) {
            ::kill(server, SIGCHLD);
        }
    }
    // The status may follow the pane's death by a moment.
    std::string dead = format("#{pane_dead} #{pane_dead_status}");
    int status = -1;
    // The literal 1 has to match first: "0 " (alive) and "1 " (dead, no status yet) both give
    // nothing, while "1 3" gives 3.
    if (std::sscanf(dead.c_str(), "1 %d", &status) != 1) {
        return std::nullopt;
    }
    return status;
}

Cursor Tmux::cursor() {
    std::string at = format("#{cursor_x} #{cursor_y}");
    Cursor c;
    // tmux counts from 0, so "0 4" becomes column 1, row 5. The shift is made only when both
    // numbers were read.
    if (std::sscanf(at.c_str(), "%d %d", &c.x, &c.y) == 2) {
        ++c.x;
        ++c.y;
    }
    return c;
}

bool Tmux::type(std::string_view text) {
    // With -l the text is not looked up as key names: "Enter" types five letters, where keys()
    // would press the key.
    return run({"send-keys", "-l", std::string(text)});
}

bool Tmux::keys(const std::vector<std::string>& names) {
    std::vector<std::string> args{"send-keys"};
    args.insert(args.end(), names.begin(), names.end());
    return run(args);
}

bool Tmux::resize(unsigned short rows, unsigned short cols) {
    return run({"resize-window", "-x", std::to_string(cols), "-y", std::to_string(rows)});
}

bool Tmux::wait(const std::function<bool()>& done, Patience p) {
    // tmux has no event for this: look again every 10 ms until the deadline.
    auto until = Clock::now() + p;
    while (!done()) {
        if (Clock::now() >= until) {
            // One last look, as the condition may have come true since the check above. The time
            // `done` itself takes is not cut short by the deadline.
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool Tmux::wait_screen(const std::function<bool(const std::vector<std::string>&)>& done,
                       Patience p) {
    // If the capture fails, `done` is handed an empty list, so it must not assume that a row
    // exists.
    return wait([&] { return done(screen()); }, p);
}

std::string Tmux::dump() {
    std::string out;
    std::vector<std::string> rows = screen();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "%3zu|", i + 1);
        out += number + rows[i] + "\n";
    }
    // Rows, cursor and the values below come from separate tmux runs, so on a changing pane they
    // may belong to different moments.
    Cursor c = cursor();
    out += "cursor " + std::to_string(c.x) + "," + std::to_string(c.y) + ", history " +
           std::to_string(history_size()) + ", " + format("#{window_width}x#{window_height}") +
           ", running " + current_command() + "\n";
    return out;
}

} // namespace harness
