// One whole session of the host under valgrind's memcheck: start-up against
// the simulated board, a move, m, Esc and y. The program must end with
// status 0 and memcheck must find no error and no lost block.
#include "harness/expect.hpp"
#include "harness/harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#ifndef __has_feature
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
#define HOST_UNDER_SANITIZER 1
#else
#define HOST_UNDER_SANITIZER 0
#endif

namespace {

using harness::HostOptions;
using harness::PrintTo;
using harness::Rig;
namespace keys = harness::keys;

const char* const valgrind = "/usr/bin/valgrind";

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A leak kind that memcheck reports as nothing, or does not report at all
// because no block was left.
bool nothing_lost(const std::string& report, const std::string& kind) {
    std::size_t at = report.find(kind + " lost: ");
    std::string none = kind + " lost: 0 bytes in 0 blocks";
    return at == std::string::npos ? report.find("All heap blocks were freed") != std::string::npos
                                   : report.compare(at, none.size(), none) == 0;
}

struct Session {
    const char* name;
    boardsim::Options board;
    std::string error; // the error row's text the session ends with; "" none
};

boardsim::Options lost_in_the_middle() {
    boardsim::Options b;
    b.vanish_after = 2; // the third command of the move goes unanswered
    b.vanish_mid_command = true;
    return b;
}

class Valgrind : public ::testing::TestWithParam<Session> {};

TEST_P(Valgrind, AWholeSessionHasNoMemoryErrorAndLosesNothing) {
    const Session& c = GetParam();
    if (access(valgrind, X_OK) != 0) {
        SKIP_OR_FAIL() << "valgrind is not installed (Debian: valgrind)";
    }
    if (HOST_UNDER_SANITIZER) {
        GTEST_SKIP() << "a sanitized build cannot run under valgrind";
    }
    Rig rig;
    ASSERT_TRUE(rig.plug(c.board));
    std::string log = rig.dir.file("memcheck.log");
    HostOptions o;
    o.exe = valgrind;
    o.args = {"--error-exitcode=99", "--leak-check=full",
              "--errors-for-leak-kinds=definite,indirect", "--log-file=" + log,
              harness::host_sim_exe};
    ASSERT_TRUE(rig.start(o));

    // Under memcheck everything runs many times slower: the deadlines are
    // the harness's generous ones.
    ASSERT_TRUE(rig.host.wait_row(harness::rows::message, harness::texts::waiting_message));
    ASSERT_TRUE(rig.host.send("m"));
    ASSERT_TRUE(rig.host.wait_row(3, "current value = 8 step(s)"));
    std::size_t from = rig.host.raw_size();
    ASSERT_TRUE(rig.host.send(keys::right));
    ASSERT_TRUE(rig.host.wait_raw("Waiting for key press.", from));
    if (!c.error.empty()) {
        ASSERT_TRUE(rig.host.wait_row(harness::rows::error, c.error));
    } else {
        ASSERT_TRUE(boardsim::wait_answered(rig.board, 8, harness::patience));
    }
    from = rig.host.raw_size();
    ASSERT_TRUE(rig.host.send(keys::esc));
    ASSERT_TRUE(rig.host.wait_raw("Exit program (y/n)?", from));
    ASSERT_TRUE(rig.host.send("y"));
    auto ended = rig.host.wait_exit();
    ASSERT_TRUE(ended);
    std::string report = read_file(log);
    EXPECT_TRUE(ended->exited) << report;
    EXPECT_EQ(ended->code, 0) << "99: memcheck found errors\n" << report;
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << report;
    EXPECT_TRUE(nothing_lost(report, "definitely")) << report;
    EXPECT_TRUE(nothing_lost(report, "indirectly")) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, Valgrind,
    ::testing::Values(Session{"StartMoveToggleExit", {}, ""},
                      Session{"BoardLostInTheMiddleOfAMove", lost_in_the_middle(),
                              harness::texts::error_line(harness::texts::write_failed)}),
    [](const ::testing::TestParamInfo<Session>& param) { return std::string(param.param.name); });

} // namespace
