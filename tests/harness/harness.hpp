// harness: runs a program as an operator would, on a pseudo-terminal of a
// chosen size, and reads its screen back through libvterm; together with a
// simulated board (boardsim) linked at ./ttyACM0 in a directory of the test's
// own.
//
// Every wait takes a deadline (default `patience`) and returns whether what
// it waited for happened, for ASSERT_TRUE; a wait on the screen or the output
// also gives up as soon as the program's output has ended.
#pragma once

#include "harness/real_parts.hpp"
#include "sim/board.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <termios.h>
#include <thread>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace harness {

class StreamScreen;

using Patience = std::chrono::milliseconds;
inline constexpr Patience patience{20000};

#ifndef HOST_SIM_EXE
#define HOST_SIM_EXE ""
#endif
#ifndef HOST_REAL_EXE
#define HOST_REAL_EXE ""
#endif
#ifndef BOARD_SIM_EXE
#define BOARD_SIM_EXE ""
#endif

// The programs under test: the host built for ./ttyACM0, the host built for
// the real port, the simulated board program.
inline const char* const host_sim_exe = HOST_SIM_EXE;
inline const char* const host_real_exe = HOST_REAL_EXE;
inline const char* const board_sim_exe = BOARD_SIM_EXE;

// The keys as the terminal sends them.
namespace keys {
inline constexpr std::string_view right = "\x1b[C";
inline constexpr std::string_view left = "\x1b[D";
inline constexpr std::string_view up = "\x1b[A";
inline constexpr std::string_view esc = "\x1b";
inline constexpr std::string_view ctrl_c = "\x03";
} // namespace keys

// `bytes` with control and non-ASCII bytes written as \e, \r, \n, \xHH: for
// failure messages.
std::string visible(std::string_view bytes);
std::string visible(const std::vector<unsigned char>& bytes);

// Pointers to the strings, ending in nullptr: an argv or envp for exec.
std::vector<char*> pointers(std::vector<std::string>& strings);

// Runs `run` with stdout sent to a temporary file and returns every byte it
// wrote: for tests that call the host's screen functions in-process.
std::string captured_stdout(const std::function<void()>& run);

// The cursor sequence that moves to column x, row y (VPA then CHA).
std::string goto_xy(int x, int y);

// A fresh directory (under $TMPDIR or /tmp), removed with all it holds at
// the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const {
        return path_;
    }
    // path()/name.
    std::string file(std::string_view name) const;

  private:
    std::string path_;
};

struct HostOptions {
    std::string exe = HOST_SIM_EXE;
    std::vector<std::string> args; // argv[1...]; argv[0] is exe
    std::string dir;               // working directory; empty: the test's own
    unsigned short rows = 24;      // window size the program's terminal reports
    unsigned short cols = 80;
    unsigned screen_rows = 0;     // size of the emulated screen; 0: the window's,
    unsigned screen_cols = 0;     // or 24 x 80 where the window says 0
    bool stdout_tty = true;       // false: stdout is a pipe (TIOCGWINSZ fails on it)
    bool stdin_tty = true;        // false: stdin is a pipe; send() writes to it
    std::vector<std::string> env; // NAME=VALUE added to (or replacing in) the environment
    // Runs the program under a job-control parent, as a shell's foreground
    // job: the parent leads the terminal's session, the program has a process
    // group of its own that is the terminal's foreground group, so a stop
    // (Ctrl-Z, SIGTSTP) really stops it. The parent never touches the
    // terminal's modes and never continues the program; it ends as the
    // program ended. Without it the program leads the session itself, its
    // group is orphaned, and the kernel discards a stop by the default action.
    bool job_control = false;
};

struct Cursor {
    int x = 0; // column, 1-based
    int y = 0; // row, 1-based
    bool operator==(const Cursor&) const = default;
};

struct ExitStatus {
    bool exited = false; // ended by exit(); then `code` holds its status
    int code = -1;
    int signal = 0; // else the signal that ended it
};

// A read-only view of the emulated screen, valid while the host's lock is
// held: given to the predicates of Host::wait_screen.
class Screen {
  public:
    int rows() const;
    int cols() const;
    // Row y (1-based) as UTF-8, blank cells as spaces, trailing blanks trimmed;
    // "" outside the screen.
    std::string row(int y) const;
    // The character in column x, row y; "" for an empty cell or outside.
    std::string cell(int x, int y) const;
    Cursor cursor() const;
    // The first row (1-based) holding `text`, 0 if none.
    int find(std::string_view text) const;
    bool contains(std::string_view text) const {
        return find(text) != 0;
    }
    // Every row, numbered, and the cursor: for failure messages.
    std::string dump() const;

  private:
    friend class StreamScreen;
    Screen(VTerm* vt, VTermScreen* screen) : vt_(vt), screen_(screen) {}
    VTerm* vt_;
    VTermScreen* screen_;
};

// A program running on a pseudo-terminal.
class Host {
  public:
    Host() = default;
    ~Host(); // kills the program if it still runs
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Starts the program; false (with the reason on stderr) if it cannot run.
    bool start(const HostOptions& options);
    bool started() const {
        return pid_ > 0;
    }
    // The program's pid (under a job-control parent too).
    int pid() const {
        return pid_;
    }

    // The screen, under the lock, at this moment.
    std::string row(int y);
    std::string cell(int x, int y);
    Cursor cursor();
    std::string dump();
    // Waits until `done` holds for the screen.
    bool wait_screen(const std::function<bool(const Screen&)>& done, Patience p = patience);
    // Waits until `text` stands anywhere on the screen / on row y.
    bool wait_text(std::string_view text, Patience p = patience);
    bool wait_row(int y, std::string_view text, Patience p = patience);

    // Every byte the program wrote to stdout (the terminal's whole output
    // stream when stdout is the terminal), in order.
    std::string raw();
    std::size_t raw_size();
    // Waits until the stream holds `bytes` at or after offset `from`; the
    // offset where they begin goes to `at`.
    bool wait_raw(std::string_view bytes, std::size_t from = 0, Patience p = patience,
                  std::size_t* at = nullptr);
    // With stdout a pipe: what reached the terminal besides (echo, stderr).
    std::string terminal_bytes();

    // Types `bytes` on the terminal (or into the stdin pipe); false if they
    // could not all be written within the deadline.
    bool send(std::string_view bytes, Patience p = patience);
    // Ends the stdin pipe (stdin_tty false only).
    void close_stdin();
    // Hangs the terminal up, as a closed terminal window does: the master's
    // last descriptor goes, the program's side of the terminal hangs up and
    // its session leader gets SIGHUP. The screen keeps what it had.
    void hang_up();
    // Sets a new window size: the program gets SIGWINCH; the emulated screen
    // follows.
    bool resize(unsigned short rows, unsigned short cols);

    bool signal(int sig);
    // Kills the program (SIGKILL) if it still runs, and reaps it.
    void kill();
    // True while the program has not been reaped.
    bool running();
    // Waits for the program to end and its output to be read to the end.
    std::optional<ExitStatus> wait_exit(Patience p = patience);
    // The terminal's modes now, as the program left them (tcgetattr on the
    // master gives the slave's modes).
    std::optional<termios> modes();
    // User plus system CPU time the program has used, in seconds; -1 if unknown.
    double cpu_seconds();

  private:
    void reader();
    void feed(const char* data, std::size_t size);
    void reap(int options);

    int pid_ = -1;
    int parent_ = -1; // the process reaped: the job-control parent, else the program
    int master_ = -1;
    int out_pipe_ = -1; // read end of the stdout pipe
    int in_pipe_ = -1;  // write end of the stdin pipe
    int pidfd_ = -1;
    int wake_ = -1; // eventfd: stops the reader
    std::thread reader_;

    std::unique_ptr<StreamScreen> screen_; // what the program wrote, on an emulated screen
    std::mutex lock_;                      // for terminal_
    std::string terminal_;
    std::optional<ExitStatus> exit_;
    double cpu_at_exit_ = -1;
    bool stdout_tty_ = true;
};

// A test's setting: a fresh directory, a simulated board linked at
// DIR/ttyACM0 and the host started in DIR. When the test has failed, the
// destructor prints the screen, the tail of the output and the board's log.
class Rig {
  public:
    Rig() = default;
    // plug(board) and start(host); a failure of either fails the test.
    Rig(const boardsim::Options& board, HostOptions host = {});
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Starts a board; an empty link means DIR/ttyACM0, a relative one is
    // taken under DIR. Stops a board plugged before.
    bool plug(boardsim::Options board = {});
    // Stops the board (the line hangs up and the link goes).
    void unplug();
    // Starts the host; an empty dir means DIR.
    bool start(HostOptions host = {});
    // The screen, the output's tail and the board's log.
    std::string report();

    TempDir dir;
    boardsim::Board* board = nullptr;
    Host host;
};

// ---- A screen fed from a byte stream ----------------------------------------

// An emulated screen (libvterm) that takes a terminal's output from any
// stream: a Host's pseudo-terminal, or a virtual machine's console for tests
// that run the program elsewhere. Thread-safe: one thread feeds it, others
// wait on it.
class StreamScreen {
  public:
    StreamScreen(int rows, int cols);
    ~StreamScreen();
    StreamScreen(const StreamScreen&) = delete;
    StreamScreen& operator=(const StreamScreen&) = delete;

    // Takes output bytes; returns what the emulated terminal answers (to a
    // cursor position request, say), to be sent back to the program.
    std::string feed(const char* data, std::size_t size);
    // The stream has ended: waits give up.
    void end();
    // Waits until the stream has ended.
    bool wait_end(Patience p = patience);
    // Gives the screen a new size (0 rows or columns: 24 or 80).
    void resize(int rows, int cols);
    bool wait_screen(const std::function<bool(const Screen&)>& done, Patience p = patience);
    bool wait_text(std::string_view text, Patience p = patience);
    bool wait_row(int y, std::string_view text, Patience p = patience);
    // Waits until the stream holds `bytes` at or after offset `from`; the
    // offset where they begin goes to `at`.
    bool wait_raw(std::string_view bytes, std::size_t from = 0, Patience p = patience,
                  std::size_t* at = nullptr);
    std::string row(int y);
    std::string cell(int x, int y);
    Cursor cursor();
    std::string dump();
    std::string raw();
    std::size_t raw_size();

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    std::string raw_;
    std::string answers_;
    bool ended_ = false;
};

} // namespace harness
