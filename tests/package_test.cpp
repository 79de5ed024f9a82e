// The Debian package: CPack builds it from this build tree into a directory of
// the test's own, dpkg-deb unpacks it into a temporary root, and the test
// checks what an operator gets: the files where Debian looks for them, the
// control fields, and the packaged program itself, run on a pseudo-terminal.
//
// The packaged program opens the device it was built for, under /dev. A test
// must never open a real device, so the program runs in a mount namespace of
// its own with an empty /dev; there the device is missing, or a link to a
// simulated board's line.
#include "harness/harness.hpp"
#include "sim/board.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef PACKAGE_CPACK
#define PACKAGE_CPACK ""
#endif
#ifndef PACKAGE_CONFIG
#define PACKAGE_CONFIG ""
#endif
#ifndef PACKAGE_VERSION
#define PACKAGE_VERSION ""
#endif
#ifndef PACKAGE_PORT
#define PACKAGE_PORT ""
#endif
// 1 where this build is a release build, hardened as the package must be.
#ifndef PACKAGE_HARDENED
#define PACKAGE_HARDENED 0
#endif

namespace {

namespace fs = std::filesystem;
using harness::patience;

// The files of the package and their modes. Nothing else belongs in it: the
// simulated board and the test build of the host stay out.
const std::map<std::string, std::string> PackagedFiles = {
    {"usr/bin/commands-host", "rwxr-xr-x"},
    {"usr/lib/udev/rules.d/60-commands-host.rules", "rw-r--r--"},
    {"usr/share/doc/commands-host/changelog.gz", "rw-r--r--"},
    {"usr/share/doc/commands-host/copyright", "rw-r--r--"},
    {"usr/share/man/man1/commands-host.1.gz", "rw-r--r--"},
};

// What readelf must (or must not) show of the packaged program: the marks of
// Debian's hardening, and none of the compilers' version strings.
struct ElfMark {
    const char* what;
    const char* option; // readelf's option that shows it
    const char* pattern;
    bool present;
};
const ElfMark HardeningMarks[] = {
    {"a position-independent executable (type DYN)", "-h", R"(Type:\s+DYN\b)", true},
    {"a position-independent executable (the PIE flag)", "-d", R"(\(FLAGS_1\).*\bPIE\b)", true},
    {"all symbols bound at start (BIND_NOW)", "-d", R"(\(FLAGS\).*\bBIND_NOW\b)", true},
    {"a read-only segment after relocation (GNU_RELRO)", "-l", R"(\bGNU_RELRO\s)", true},
    {"a stack that is not executable (GNU_STACK RW)", "-l",
     R"(\bGNU_STACK(\s+0x[0-9a-f]+){5}\s+RW\s+0x)", true},
    {"the stack protector (__stack_chk_fail)", "--dyn-syms", R"(\b__stack_chk_fail\b)", true},
    {"a fortified function (__*_chk)", "--dyn-syms", R"(\b__(?!stack_chk_fail)\w+_chk\b)", true},
    {"the compilers' version strings (.comment)", "-S", R"(\]\s+\.comment\s)", false},
};

const char WaitingLine[] = "Waiting for 'X' from Arduino (Arduino pluged in?)...";

// What a finished command printed and how it ended.
struct Finished {
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// The full path of program `name` on PATH, or "" when there is none.
std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// Runs argv (argv[0] looked up on PATH) to its end, collecting its stdout and
// stderr; the test's time-out bounds a command that never ends.
Finished run(const std::vector<std::string>& argv) {
    Finished f;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        f.err = std::string("pipe: ") + std::strerror(errno);
        return f;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        f.err = std::string("pipe: ") + std::strerror(errno);
        close(out[0]);
        close(out[1]);
        return f;
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(out[1], 1) >= 0 && dup2(err[1], 2) >= 0) {
            execvp(args[0], args.data());
        }
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        f.err = std::string("fork: ") + std::strerror(errno);
        close(out[0]);
        close(err[0]);
        return f;
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&f.out, &f.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            f.err += std::string("poll: ") + std::strerror(errno);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (auto& p : fds) {
        if (p.fd >= 0) {
            close(p.fd);
        }
    }
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid && WIFEXITED(status)) {
        f.status = WEXITSTATUS(status);
    }
    return f;
}

// argv as one line, with what it printed: for failure messages.
std::string describe(const std::vector<std::string>& argv, const Finished& f) {
    std::string line;
    for (const auto& a : argv) {
        line += a + " ";
    }
    return line + "-> status " + std::to_string(f.status) + "\n" + f.out + f.err;
}

// The whole content of file `path`; "" when it cannot be read.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Writes `content` to file `path`; false when that fails.
bool write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    out.close();
    return !out.fail();
}

// "rwxr-xr-x" for the permission bits of `p`.
std::string mode_text(fs::perms p) {
    const char letters[] = "rwxrwxrwx";
    const fs::perms bits[] = {
        fs::perms::owner_read,  fs::perms::owner_write,  fs::perms::owner_exec,
        fs::perms::group_read,  fs::perms::group_write,  fs::perms::group_exec,
        fs::perms::others_read, fs::perms::others_write, fs::perms::others_exec};
    std::string text;
    for (int i = 0; i < 9; ++i) {
        text += (p & bits[i]) != fs::perms::none ? letters[i] : '-';
    }
    return text;
}

// The fields of a control file, continuation lines joined with "\n".
std::map<std::string, std::string> control_fields(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::string last;
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == ' ' && !last.empty()) {
            fields[last] += "\n" + line.substr(1);
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        last = line.substr(0, colon);
        std::size_t value = line.find_first_not_of(' ', colon + 1);
        fields[last] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

// A roff text with every "-" written as "\-", as the manual page spells paths.
std::string roff(std::string text) {
    for (std::size_t at = 0; (at = text.find('-', at)) != std::string::npos; at += 2) {
        text.insert(at, "\\");
    }
    return text;
}

// Builds the package of this build tree and unpacks it; each test of its own,
// since ctest runs each test in a process of its own.
class Package : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string(PACKAGE_CPACK).empty()) {
            SKIP_OR_FAIL() << "the build did not say where cpack and its configuration are";
        }
        // The tools that CPack's DEB generator and this test need, with the
        // Debian packages that hold them.
        const char* const tools[][2] = {{"dpkg-deb", "dpkg"},
                                        {"dpkg-shlibdeps", "dpkg-dev"},
                                        {"file", "file"},
                                        {"strip", "binutils"},
                                        {"readelf", "binutils"}};
        for (const auto& [tool, package] : tools) {
            if (on_path(tool).empty()) {
                SKIP_OR_FAIL() << tool << " not found (Debian package " << package
                               << "): no Debian package can be built and checked here";
            }
        }
        dpkg_deb_ = on_path("dpkg-deb");
        std::vector<std::string> cpack = {PACKAGE_CPACK, "--config", PACKAGE_CONFIG, "-G",
                                          "DEB",         "-B",       out_.path()};
        Finished built = run(cpack);
        ASSERT_EQ(built.status, 0) << describe(cpack, built) << preinstall_log();

        Finished arch = run({"dpkg", "--print-architecture"});
        ASSERT_EQ(arch.status, 0) << arch.err;
        arch_ = arch.out.substr(0, arch.out.find('\n'));
        deb_ = out_.file("commands-host_" + std::string(PACKAGE_VERSION) + "_" + arch_ + ".deb");
        ASSERT_TRUE(fs::is_regular_file(deb_)) << "no " << deb_ << " after\n"
                                               << describe(cpack, built);

        std::vector<std::string> unpack = {dpkg_deb_, "-x", deb_, root_.path()};
        Finished unpacked = run(unpack);
        ASSERT_EQ(unpacked.status, 0) << describe(unpack, unpacked);
    }

    // The end of cpack's log of building the tree before it installs, if
    // there is one: where the reason stands when that build failed.
    std::string preinstall_log() {
        std::error_code error;
        for (fs::recursive_directory_iterator it(out_.path(), error), end; !error && it != end;
             it.increment(error)) {
            if (it->path().filename() == "PreinstallOutput.log") {
                Finished log = run({"tail", "-c", "4000", it->path().string()});
                return "\n---- " + it->path().string() + " ----\n" + log.out;
            }
        }
        return "";
    }

    // The regular files below the unpacked root, with their modes.
    std::map<std::string, std::string> unpacked_files() {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
            if (!entry.is_directory()) {
                std::string path = fs::relative(entry.path(), root_.path()).string();
                files[path] = entry.is_regular_file()
                                  ? mode_text(entry.symlink_status().permissions())
                                  : "not a regular file";
            }
        }
        return files;
    }

    harness::TempDir out_;  // cpack's output and its staging area
    harness::TempDir root_; // the unpacked package
    std::string dpkg_deb_;
    std::string arch_;
    std::string deb_;
};

TEST_F(Package, HoldsTheProgramItsManualPageAndTheUdevRuleWithTheRightControlFields) {
    EXPECT_EQ(unpacked_files(), PackagedFiles);

    // Ownership is in the archive only: unpacking as a user gives the user's.
    Finished listing = run({dpkg_deb_, "--contents", deb_});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::map<std::string, std::string> listed; // path -> "mode owner/group"
    std::stringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
        std::stringstream words(line);
        std::string mode, owner, word, path;
        words >> mode >> owner;
        while (words >> word) {
            path = word;
        }
        listed[path] = mode + " " + owner;
    }
    for (const auto& [path, mode] : PackagedFiles) {
        EXPECT_EQ(listed["./" + path], "-" + mode + " root/root") << listing.out;
    }

    Finished control = run({dpkg_deb_, "--field", deb_});
    ASSERT_EQ(control.status, 0) << control.err;
    auto fields = control_fields(control.out);
    EXPECT_EQ(fields["Package"], "commands-host");
    EXPECT_EQ(fields["Version"], PACKAGE_VERSION);
    EXPECT_EQ(fields["Architecture"], arch_);
    EXPECT_NE(fields["Depends"].find("libc6"), std::string::npos)
        << "dpkg-shlibdeps found no C library: " << control.out;
    EXPECT_NE(fields["Maintainer"].find('<'), std::string::npos) << control.out;
    EXPECT_NE(fields["Maintainer"].find("@"), std::string::npos) << control.out;
    const std::string& description = fields["Description"];
    ASSERT_NE(description.find('\n'), std::string::npos) << "no long description: " << control.out;
    EXPECT_FALSE(description.substr(0, description.find('\n')).empty()) << control.out;
    EXPECT_NE(description.find(PACKAGE_PORT), std::string::npos) << control.out;

    // The manual page carries the version and the port of this build.
    Finished page = run({"gzip", "-dc", root_.file("usr/share/man/man1/commands-host.1.gz")});
    ASSERT_EQ(page.status, 0) << page.err;
    EXPECT_EQ(page.out.rfind(".\\\"", 0), 0u) << "not a manual page";
    EXPECT_NE(page.out.find("\"commands\\-host " + std::string(PACKAGE_VERSION) + "\""),
              std::string::npos)
        << "the version is not in the title line";
    EXPECT_NE(page.out.find(".I " + roff(PACKAGE_PORT)), std::string::npos)
        << "the port of this build is not in the page";
    EXPECT_EQ(page.out.find("@PROJECT_"), std::string::npos) << "a placeholder is left";
    EXPECT_EQ(page.out.find("@COMMANDS_HOST_"), std::string::npos) << "a placeholder is left";

    // It renders without a warning, as man(1) would render it.
    if (!on_path("groff").empty()) {
        std::string plain = out_.file("commands-host.1");
        ASSERT_TRUE(write_file(plain, page.out));
        Finished rendered = run({"groff", "-ww", "-man", "-z", plain});
        EXPECT_EQ(rendered.status, 0);
        EXPECT_EQ(rendered.err, "") << "groff warns about the manual page";
    } else {
        std::fprintf(stderr, "groff not found: the manual page's rendering is not checked\n");
    }

    // The udev rule keeps ModemManager off the Arduino boards.
    std::string rule = read_file(root_.file("usr/lib/udev/rules.d/60-commands-host.rules"));
    EXPECT_NE(rule.find("ATTRS{idVendor}==\"2341\", ENV{ID_MM_DEVICE_IGNORE}=\"1\""),
              std::string::npos)
        << rule;
}

TEST_F(Package, ProgramIsHardenedAsDebianHardensItsOwn) {
    if (!PACKAGE_HARDENED) {
        GTEST_SKIP() << "not a release build: only Release and RelWithDebInfo are hardened";
    }
    std::string program = root_.file("usr/bin/commands-host");
    for (const ElfMark& mark : HardeningMarks) {
        std::vector<std::string> readelf = {"readelf", "-W", mark.option, program};
        Finished shown = run(readelf);
        ASSERT_EQ(shown.status, 0) << describe(readelf, shown);
        bool found = std::regex_search(shown.out, std::regex(mark.pattern));
        EXPECT_EQ(found, mark.present)
            << (mark.present ? "missing: " : "present: ") << mark.what << "\n"
            << describe(readelf, shown);
    }
}

// Gives the program a /dev of its own: an empty tmpfs in a private mount
// namespace, with the terminals (/dev/pts) bound back in and, when a board's
// line is given, the port linked to it. Arguments: a scratch directory, the
// mount namespace of the test (the script refuses to mount anything in it),
// the port, the line ("" for none), then the program and its arguments.
const char IsolateDev[] = R"sh(set -e
scratch=$1 outer=$2 port=$3 line=$4
shift 4
[ "$(readlink /proc/self/ns/mnt)" != "$outer" ] || { echo "not in a mount namespace of its own" >&2; exit 97; }
mkdir -p "$scratch/pts"
mount --bind /dev/pts "$scratch/pts"
mount -t tmpfs -o mode=755 commands-host-test /dev
mkdir /dev/pts
mount --bind "$scratch/pts" /dev/pts
if [ -n "$line" ]; then
  mkdir -p "$(dirname "$port")"
  ln -s "$line" "$port"
fi
exec "$@"
)sh";

// The packaged program, run on a pseudo-terminal with the /dev above.
class PackagedProgram : public Package {
  protected:
    void SetUp() override {
        Package::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::string port = PACKAGE_PORT;
        if (port.rfind("/dev/", 0) != 0) {
            GTEST_SKIP() << "this build's port " << port
                         << " is not below /dev, where the test can stand in for it";
        }
        std::string unshare = on_path("unshare");
        if (unshare.empty()) {
            SKIP_OR_FAIL() << "unshare (util-linux) not found: the program cannot be kept off "
                              "the real /dev";
        }
        char outer[64] = {};
        ssize_t n = readlink("/proc/self/ns/mnt", outer, sizeof outer - 1);
        ASSERT_GT(n, 0) << std::strerror(errno);
        outer_ns_ = outer;

        // A user namespace where one is allowed; as root a mount namespace alone.
        std::vector<std::vector<std::string>> ways = {
            {unshare, "--user", "--map-root-user", "--mount", "--propagation", "private"}};
        if (geteuid() == 0) {
            ways.push_back({unshare, "--mount", "--propagation", "private"});
        }
        std::string reasons;
        for (const auto& way : ways) {
            std::vector<std::string> probe = command(way, "", {"true"});
            Finished tried = run(probe);
            if (tried.status == 0) {
                isolate_ = way;
                break;
            }
            reasons += describe(probe, tried);
        }
        if (isolate_.empty()) {
            SKIP_OR_FAIL() << "no mount namespace can be made here, so the program cannot be "
                              "kept off the real /dev:\n"
                           << reasons;
        }
        program_ = root_.file("usr/bin/commands-host");
    }

    // The command that runs `program` with the /dev of its own, the port
    // linked to `line` when it is not "".
    std::vector<std::string> command(const std::vector<std::string>& way, const std::string& line,
                                     const std::vector<std::string>& program) {
        std::vector<std::string> argv = way;
        argv.insert(argv.end(),
                    {"sh", "-c", IsolateDev, "sh", scratch_.path(), outer_ns_, PACKAGE_PORT, line});
        argv.insert(argv.end(), program.begin(), program.end());
        return argv;
    }

    // Starts the packaged program in `rig`, its port linked to `line`.
    void start(harness::Rig& rig, const std::string& line) {
        std::vector<std::string> argv = command(isolate_, line, {program_});
        harness::HostOptions options;
        options.exe = argv[0];
        options.args.assign(argv.begin() + 1, argv.end());
        ASSERT_TRUE(rig.start(options));
    }

    harness::TempDir scratch_;
    std::string outer_ns_;
    std::vector<std::string> isolate_;
    std::string program_;
};

TEST_F(PackagedProgram, ShowsItsSetUpFailuresAndWaitingLineWithoutABoard) {
    harness::Rig rig;
    ASSERT_NO_FATAL_FAILURE(start(rig, ""));
    ASSERT_TRUE(rig.host.wait_text(WaitingLine)) << rig.report();

    // The three set-up failures, in order, before the waiting line.
    std::string raw = rig.host.raw();
    std::size_t at = 0;
    for (const char* message :
         {"init_serialport: Unable to open port ", "init_serialport: Couldn't get term attributes",
          "init_serialport: Couldn't set term attributes", WaitingLine}) {
        std::string text = message;
        if (text != WaitingLine) {
            text = "Last error: " + text;
        }
        std::size_t found = raw.find(text, at);
        ASSERT_NE(found, std::string::npos)
            << "\"" << text << "\" missing or out of order in " << harness::visible(raw);
        at = found + text.size();
    }
    EXPECT_TRUE(rig.host.running()) << "the program does not wait for its board";
}

TEST_F(PackagedProgram, OpensTheBoardAtItsPortMovesTheMotorAndEndsOnEscY) {
    harness::Rig rig;
    boardsim::Options board;
    board.link = "board";
    ASSERT_TRUE(rig.plug(board));
    ASSERT_NO_FATAL_FAILURE(start(rig, boardsim::slave_path(rig.board)));

    ASSERT_TRUE(rig.host.wait_text("*** Main menu plotter ***")) << rig.report();
    ASSERT_TRUE(rig.host.wait_text("Waiting for key press.")) << rig.report();
    ASSERT_TRUE(rig.host.send(harness::keys::right));
    ASSERT_TRUE(boardsim::wait_answered(rig.board, 1, patience)) << rig.report();
    EXPECT_EQ(boardsim::received(rig.board), std::vector<unsigned char>{24});
    EXPECT_EQ(boardsim::position(rig.board), 1);

    ASSERT_TRUE(rig.host.send(harness::keys::esc));
    ASSERT_TRUE(rig.host.wait_text("Exit program (y/n)?")) << rig.report();
    ASSERT_TRUE(rig.host.send("y"));
    std::optional<harness::ExitStatus> ended = rig.host.wait_exit();
    ASSERT_TRUE(ended.has_value()) << rig.report();
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->code, 0);
}

} // namespace
