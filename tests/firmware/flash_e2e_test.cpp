// The users' own flashing command on every board of the table: tools/flash.sh
// (what `make flash` runs), with the table's programmer and flags as the
// build wrote them into its boards.sh, flashes the emulated board through its
// boot loader at the port given, and the real program then moves it. A wrong
// programmer or flag in the table fails here. What the boot loaders do, as
// measured: harness/board_boot.hpp.
#include "harness/board_boot.hpp"

#include "harness/avr_board.hpp"
#include "harness/expect.hpp"
#include "harness/harness.hpp"

#include "firmware/settings.h"
#include "posix/retry.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using harness::PrintTo;
using harness::TestBoard;

class BoardFlash : public e2e::BoardBoot, public ::testing::WithParamInterface<TestBoard> {
  protected:
    void SetUp() override {
        kind = &GetParam();
        BoardBoot::SetUp();
    }

    void show_more() override {
        BoardBoot::show_more();
        std::cerr << "---- flash.sh ----\n" << flash_out_;
    }

    // Runs flash.sh BUILD BOARD PORT in a process group of its own; its exit
    // status, or nothing when it did not end in time (the group is killed).
    std::optional<int> flash(const std::string& port, harness::Patience p) {
        std::string out = dir.file("flash.out");
        std::vector<std::string> args = {FLASH_SH, FLASH_BUILD_DIR, kind->table, port};
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        pid_t pid = -1;
        int failed = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (failed != 0) {
            flash_out_ = std::string("flash.sh did not start: ") + std::strerror(failed);
            return std::nullopt;
        }
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        pollfd fd = {pidfd, POLLIN, 0};
        int n = pidfd < 0 ? -1
                          : posix::retry([&] { return poll(&fd, 1, static_cast<int>(p.count())); });
        if (n != 1) {
            ::kill(-pid, SIGKILL);
        }
        int status = 0;
        posix::retry([&] { return waitpid(pid, &status, 0); });
        if (pidfd >= 0) {
            close(pidfd);
        }
        std::ifstream file(out);
        std::stringstream all;
        all << file.rdbuf();
        flash_out_ = all.str();
        if (n != 1 || !WIFEXITED(status)) {
            return std::nullopt;
        }
        return WEXITSTATUS(status);
    }

    std::string flash_out_;
};

// flash.sh flashes the board (an empty application section behind its boot
// loader) and verifies; the program then meets the firmware, and a move each
// way gives exactly its pulses on the board's DIR level and its "r".
TEST_P(BoardFlash, FlashShFlashesItAndTheProgramMovesIt) {
    if (!need_avrdude()) {
        SKIP_OR_FAIL() << "avrdude is not installed (apt-get install avrdude)";
    }
    ASSERT_NO_FATAL_FAILURE(boot_board(false));
    // avrdude's own retries with a wrong programmer take about half a minute.
    std::optional<int> status = flash(board.link, harness::patience * 4);
    ASSERT_TRUE(status.has_value()) << "flash.sh did not end";
    ASSERT_EQ(*status, 0) << "flash.sh " << kind->table << " failed";
    EXPECT_NE(flash_out_.find("bytes of flash verified"), std::string::npos);

    ASSERT_NO_FATAL_FAILURE(start_host(host));
    ASSERT_TRUE(host.wait_row(3, "current value = 1 step(s)"));
    for (const harness::Direction& direction : harness::Directions) {
        ASSERT_NO_FATAL_FAILURE(
            harness::check_move(host, board, direction, harness::Cycle[0], DIR_CLOCKWISE_LEVEL));
    }
    EXPECT_TRUE(harness::leave(host));
}

INSTANTIATE_TEST_SUITE_P(Boards, BoardFlash, ::testing::ValuesIn(harness::Boards),
                         harness::case_name<TestBoard>);

} // namespace
