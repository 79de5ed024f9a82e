// The program cross-built for arm64 and armhf, run under qemu-user (binfmt)
// on this machine against the simulated board: its start-up screen, a move
// of every length of the cycle both ways, Esc y. One table of both
// architectures.
//
// The program runs on the cross compilers' own C and C++ libraries
// (/usr/TRIPLET, which g++-TRIPLET brings: QEMU_LD_PREFIX), so no foreign
// architecture need be added to dpkg for these tests.
//
// /proc shows qemu rather than the program here, so a key is typed once the
// terminal has a key read's modes (canonical input and echo off): the
// program sets them around each read, and between reads the terminal would
// echo the key.
#include "harness/expect.hpp"
#include "harness/harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using harness::PrintTo;
using namespace harness::prelude;
using harness::patience;

struct Arch {
    const char* name;    // Debian's name
    const char* program; // the cross-built commands-host for ./ttyACM0, "" if none
    const char* triplet; // of its compilers
    const char* binfmt;  // qemu-user's binfmt_misc entry
    const char* loader;  // the C library's dynamic loader, under /usr/TRIPLET
    unsigned machine;    // e_machine of its ELF files
};

const Arch arm64{"arm64",        FOREIGN_HOST_ARM64,           FOREIGN_TRIPLET_ARM64,
                 "qemu-aarch64", "/lib/ld-linux-aarch64.so.1", 183};
const Arch armhf{"armhf",    FOREIGN_HOST_ARMHF,         FOREIGN_TRIPLET_ARMHF,
                 "qemu-arm", "/lib/ld-linux-armhf.so.3", 40};

struct Case {
    const Arch* arch;
    long length; // the move length, reached by pressing m
    double steps_per_second;
    std::string name;
};

// The root of `arch`'s libraries for qemu-user.
std::string libraries(const Arch& arch) {
    return std::string("/usr/") + arch.triplet;
}

// Why `arch`'s program cannot run here, "" when it can.
std::string cannot_run(const Arch& arch) {
    if (std::string(arch.program).empty()) {
        return std::string("no ") + arch.name + " program was built: g++-" + arch.triplet +
               " is not installed (make deps-cross installs it)";
    }
    std::ifstream entry(std::string("/proc/sys/fs/binfmt_misc/") + arch.binfmt);
    std::string state;
    if (!std::getline(entry, state) || state != "enabled") {
        return std::string("binfmt_misc runs no ") + arch.name + " program: " + arch.binfmt +
               " is not enabled (make deps-cross; binfmt_misc mounted)";
    }
    std::string loader = libraries(arch) + arch.loader;
    if (access(loader.c_str(), X_OK) != 0) {
        return loader + " is missing: the cross compilers' " + arch.name +
               " C library is not installed (Debian package g++-" + arch.triplet + ")";
    }
    return "";
}

// e_machine of the ELF file at `path`, 0 if it is none.
unsigned elf_machine(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[20] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header) || header[0] != 0x7f ||
        header[1] != 'E' || header[2] != 'L' || header[3] != 'F') {
        return 0;
    }
    return header[5] == 1 ? unsigned(header[18] | header[19] << 8)
                          : unsigned(header[18] << 8 | header[19]);
}

class ForeignHost : public ::testing::TestWithParam<Case> {
  protected:
    // Types `keys` once the program sits in a key read (by its terminal's modes).
    bool press(std::string_view keys) {
        static_cast<void>(harness::eventually([&] {
            std::optional<termios> m = rig.host.modes();
            return m && (m->c_lflag & (ICANON | ECHO)) == 0;
        }));
        return rig.host.send(keys);
    }

    // Waits until row y reads exactly `text`.
    bool shows(int y, const std::string& text) {
        return rig.host.wait_screen([&](const harness::Screen& s) { return s.row(y) == text; });
    }

    // Types `key` and waits until the board has answered `answered` commands
    // in all and the program waits for keys again.
    bool move(std::string_view key, long answered) {
        std::size_t from = rig.host.raw_size();
        return press(key) && boardsim::wait_answered(rig.board, answered, patience) &&
               harness::idle_passes(rig.host, from);
    }

    harness::Rig rig;
};

TEST_P(ForeignHost, ShowsItsMenuMovesEachWayAndEndsOnEscY) {
    const Case& c = GetParam();
    std::string reason = cannot_run(*c.arch);
    if (!reason.empty()) {
        SKIP_OR_FAIL() << reason;
    }
    ASSERT_EQ(elf_machine(c.arch->program), c.arch->machine)
        << c.arch->program << " is not an " << c.arch->name << " program";

    boardsim::Options board;
    board.steps_per_second = c.steps_per_second;
    ASSERT_TRUE(rig.plug(board));
    HostOptions host;
    host.exe = c.arch->program;
    host.env = {"QEMU_LD_PREFIX=" + libraries(*c.arch)};
    ASSERT_TRUE(rig.start(host));
    ASSERT_TRUE(shows(3, texts::move_line(1))) << rig.report();
    ASSERT_TRUE(rig.host.wait_text(texts::title)) << rig.report();
    ASSERT_TRUE(rig.host.wait_text(texts::waiting_message)) << rig.report();

    for (long length : {8L, 16L, 100L, 1000L, 1200L, 10000L}) {
        if (length > c.length) {
            break;
        }
        std::size_t from = rig.host.raw_size();
        ASSERT_TRUE(press("m"));
        ASSERT_TRUE(shows(3, texts::move_line(length))) << rig.report();
        ASSERT_TRUE(harness::idle_passes(rig.host, from));
    }

    ASSERT_TRUE(move(keys::right, 1)) << rig.report();
    boardsim::Status s = boardsim::status(rig.board);
    long commands = s.commands;
    EXPECT_EQ(s.position, c.length);
    ASSERT_TRUE(move(keys::left, 2 * commands)) << rig.report();
    s = boardsim::status(rig.board);
    EXPECT_EQ(s.commands, 2 * commands);
    EXPECT_EQ(s.position, 0) << "the two moves did not add up";
    EXPECT_EQ(s.max_outstanding, 1) << "a command was written before the last one's 'r'";
    EXPECT_EQ(s.unexpected, 0);

    std::size_t from = rig.host.raw_size();
    ASSERT_TRUE(press(keys::esc));
    ASSERT_TRUE(rig.host.wait_raw(texts::prompt, from)) << rig.report();
    ASSERT_TRUE(press("y"));
    auto ended = rig.host.wait_exit();
    ASSERT_TRUE(ended) << "the program did not end after Esc, y";
    EXPECT_TRUE(ended->exited && ended->code == 0)
        << "ended with status " << ended->code << ", signal " << ended->signal;
}

// Every architecture with every move length: the short ones slow enough to
// see one command at a time, the long ones fast enough to be short.
std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Arch* arch : {&arm64, &armhf}) {
        for (long length : {1L, 8L, 16L, 100L, 1000L, 1200L, 10000L}) {
            all.push_back({arch, length, length <= 16 ? 2000.0 : 20000.0,
                           std::string(arch->name) + "_Length" + std::to_string(length)});
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Table, ForeignHost, ::testing::ValuesIn(cases()),
                         harness::case_name<Case>);

} // namespace
