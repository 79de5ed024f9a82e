// A test's directory, simulated board and host together.
#include "harness.hpp"

#include <gtest/gtest.h>
#include <iostream>

namespace harness {

// Ties together a test's directory, a simulated board and the host program. The board is plugged
// in first and the host started only if that worked; a failure is recorded with gtest and not
// thrown, so the test's body still runs. A null `board` means unplugged, which makes unplugging
// twice harmless.
Rig::Rig(const boardsim::Options& board_options, HostOptions host_options) {
    if (!plug(board_options)) {
        ADD_FAILURE() << "the simulated board did not start";
    } else if (!start(std::move(host_options))) {
        ADD_FAILURE() << "the host did not start";
    }
}

Rig::~Rig() {
    // Reported before the teardown below, since the report reads the host's screen and the board's
    // status.
    if (::testing::Test::HasFailure()) {
        std::cerr << report();
    }
    host.kill();
    unplug();
}

bool Rig::plug(boardsim::Options options) {
    // Stops an earlier board first, so the rig holds at most one and its pointer is not lost.
    unplug();
    if (options.link.empty()) {
        // Without a name the link is ttyACM0 in the test's directory; a relative name goes there
        // too, and an absolute one is used as it is.
        options.link = dir.file("ttyACM0");
    } else if (options.link[0] != '/') {
        options.link = dir.file(options.link);
    }
    board = boardsim::start(options);
    return board != nullptr;
}

void Rig::unplug() {
    if (board != nullptr) {
        boardsim::stop(board);
        board = nullptr;
    }
}

bool Rig::start(HostOptions options) {
    if (options.dir.empty()) {
        options.dir = dir.path();
    }
    return host.start(options);
}

std::string Rig::report() {
    std::string out = "---- screen ----\n" + host.dump();
    std::string raw = host.raw();
    constexpr std::size_t tail = 3000;
    out += "---- output: " + std::to_string(raw.size()) + " bytes, the last ones ----\n";
    // Only the end is shown: of 10000 bytes, those from offset 7000 on.
    out += visible(raw.size() > tail ? raw.substr(raw.size() - tail) : raw) + "\n";
    // Left out after an unplug or a failed plug, when there is no board to ask.
    if (board != nullptr) {
        boardsim::Status s = boardsim::status(board);
        out += "---- board: position " + std::to_string(s.position) + ", " +
               std::to_string(s.commands) + " command(s), " + std::to_string(s.answered) +
               " answered, at most " + std::to_string(s.max_outstanding) + " unanswered, " +
               std::to_string(s.opens) + " open(s); received: " + visible(s.received) + " ----\n";
        std::string log = boardsim::log_text(board);
        constexpr std::size_t log_tail = 6000;
        out += log.size() > log_tail ? "...\n" + log.substr(log.size() - log_tail) : log;
    }
    return out;
}

} // namespace harness
