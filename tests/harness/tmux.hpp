// tmux: runs a program inside a real terminal program, tmux, on a server of
// the test's own (a private socket, no user configuration), and reads the
// pane back as tmux shows it.
//
// tmux tells of no change of a pane's screen as a whole, so every wait here
// looks again (capture-pane) every 10 ms until its deadline.
#pragma once

#include "harness/harness.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

struct TmuxOptions {
    std::string dir;               // the server's files and the pane's working directory
    std::vector<std::string> argv; // the pane's program and its arguments
    unsigned short rows = 24;
    unsigned short cols = 80;
    std::vector<std::string> env; // NAME=VALUE for the pane's environment
};

class Tmux {
  public:
    Tmux() = default;
    ~Tmux(); // ends the server and everything in its pane
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // Starts the server with one window of the given size running the
    // program; false (with tmux's complaint on stderr) if it cannot.
    bool start(const TmuxOptions& options);

    // The pane's rows as shown, trailing blanks trimmed.
    std::vector<std::string> screen();
    // A tmux format expanded for the pane (display-message -p), say
    // "#{history_size}"; "" if tmux fails.
    std::string format(std::string_view text);
    long history_size();
    // The name of the pane's foreground process.
    std::string current_command();
    // The pid of the pane's own process.
    int pane_pid();
    // The exit status once the pane's program has ended.
    std::optional<int> exit_status();
    // The cursor, 1-based.
    Cursor cursor();

    // Types the text as it stands / tmux key names (Escape, Enter, C-z).
    bool type(std::string_view text);
    bool keys(const std::vector<std::string>& names);
    // Sets the window's size: the program gets SIGWINCH.
    bool resize(unsigned short rows, unsigned short cols);

    // Waits until `done` holds for the pane's rows.
    bool wait_screen(const std::function<bool(const std::vector<std::string>&)>& done,
                     Patience p = patience);
    // Waits until `done` holds.
    bool wait(const std::function<bool()>& done, Patience p = patience);

    // The pane, numbered, with its cursor and history size: for failure messages.
    std::string dump();

  private:
    // Runs tmux with the server's socket and `args`; its output goes to `out`.
    bool run(const std::vector<std::string>& args, std::string* out = nullptr);

    std::string socket_;
    bool started_ = false;
};

} // namespace harness
