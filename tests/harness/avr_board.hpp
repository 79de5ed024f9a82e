// avr_board: the emulated controller board (avr-board, the firmware on an
// emulated ATmega328P) as a test runs it, and the edge trace it writes.
//
// avr-board rewrites a status report after every ready and acknowledge byte
// the firmware sends, before the byte reaches the host; waits are on the
// report's changes (inotify) and on the board's end (pidfd), never on time.
#pragma once

#include "harness.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace harness {

// The board's status report, name to value.
using Report = std::map<std::string, std::string>;

// A number of the report; 0 when it is missing.
std::uint64_t num(const Report& report, const std::string& name);

// A text of the report; "" when it is missing.
std::string text(const Report& report, const std::string& name);

// avr-board running one firmware, its port linked at DIR/ttyACM0, its report
// at DIR/board.report and its stderr in DIR/board.log.
class AvrBoard {
  public:
    AvrBoard() = default;
    ~AvrBoard();
    AvrBoard(const AvrBoard&) = delete;
    AvrBoard& operator=(const AvrBoard&) = delete;

    // Starts the program exe with firmware and options and waits until its
    // port is linked.
    bool start(const TempDir& dir, const char* exe, const char* firmware,
               const std::vector<std::string>& options = {});

    int pid() const {
        return pid_;
    }

    // The report as it stands.
    Report report() const;

    // Waits until done holds for the report, or the board has ended.
    bool wait_report(const std::function<bool(const Report&)>& done, Patience p = patience);

    // Sends SIGTERM and waits for the board to end; its exit status, or
    // nothing when it did not end in time or ended by a signal.
    std::optional<int> stop(Patience p = patience);

    // What the board wrote on stderr.
    std::string log() const;

    // CPU time the board has used so far, in seconds; -1 if unknown.
    double cpu_seconds() const;

    std::string link;

  private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int watch_ = -1;
    std::string report_path_;
    std::string log_path_;
};

// One line of avr-board's edge trace (--steps-csv): the cycle of the 16 MHz
// clock, the event (STEP, DIR, RX, TX, ISR, RETI) and its value.
struct TraceEvent {
    std::uint64_t cycle;
    std::string event;
    unsigned value;
};

// The edge trace in file, in its order; empty when it cannot be read.
std::vector<TraceEvent> read_trace(const std::string& file);

} // namespace harness
