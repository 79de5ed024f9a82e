// Starting, driving and ending the QEMU guest.
#include "guest.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kernelrig {

namespace {

using Clock = std::chrono::steady_clock;

// on_path() looks this name up for unavailable(), and start() passes it both as argv[0] and to
// execvp(), so the check and the launch stay about the same program.
const char qemu[] = "qemu-system-x86_64";

// How long the guest may take to boot, and a plugged board's node to come:
// both wait for their event, and under load they take several times longer.
constexpr Patience boot_patience = std::chrono::seconds(90);
// Longer than the 50 s that the guest's own node loop in plug() and unplug() sleeps at most (2500
// times 20 ms), so that the loop normally reports its failure itself before run() gives up on it.
constexpr Patience plug_patience = std::chrono::seconds(60);

// How long QEMU may take to end after a QMP quit before it is killed.
constexpr auto quit_patience = std::chrono::seconds(5);

// Closes `fd` if open and marks it closed.
void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Milliseconds left until `until`, for poll(); never negative.
int millis_left(Clock::time_point until) {
    // Rounded up, so that 0.4 ms left becomes 1 and not 0: a poll() with 0 would return at once
    // and the caller would spin until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    // The upper bound of 2^30 ms, about 12 days, keeps the cast to int from overflowing; a
    // deadline already past gives 0, which makes poll() return at once.
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// True when `name` is an executable file in a directory of $PATH.
bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // Each pass handles one directory. For "/usr/bin:/bin" (13 characters) the first pass ends at
    // 8, the second starts at 9 and ends at 13, and `at` becomes 14, which ends the loop.
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string file = dirs.substr(at, end - at) + "/" + name;
        if (access(file.c_str(), X_OK) == 0) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

// The first line of a file, "" if it cannot be read.
std::string first_line(const std::string& path) {
    // The "e" opens the file close-on-exec, so a program started meanwhile does not inherit it.
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
        return "";
    }
    // A line longer than 511 characters is cut there, as fgets() keeps one byte for the
    // terminator.
    char buffer[512] = "";
    if (std::fgets(buffer, sizeof buffer, f) == nullptr) {
        buffer[0] = '\0';
    }
    std::fclose(f);
    std::string line = buffer;
    // When the line holds nothing but line ends, find_last_not_of() gives npos, and npos + 1 wraps
    // to 0, so the whole line is erased and the result is "".
    line.erase(line.find_last_not_of("\r\n") + 1);
    return line;
}

} // namespace

std::string unavailable() {
    if (!on_path(qemu)) {
        return std::string(qemu) + " is not installed (Debian package qemu-system-x86)";
    }
    // A missing file and an empty one both give "", and then the check goes on to the kernel and
    // the initramfs; any other first line is passed on as the reason.
    std::string reason = first_line(kernel_dir + "/unavailable");
    if (!reason.empty()) {
        return reason;
    }
    if (access((kernel_dir + "/vmlinux").c_str(), R_OK) != 0 ||
        access(initramfs.c_str(), R_OK) != 0) {
        return "no guest kernel or initramfs in " + kernel_dir +
               " (the kernel_prepare test makes them)";
    }
    return "";
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    // For an empty or unreadable file this insertion sets the stream's failbit, but only on the
    // local `all`, whose str() still returns "".
    all << in.rdbuf();
    return all.str();
}

// The order matters: the descriptors and the screen exist before the reader thread uses them, the
// reader runs before the first wait for an answer, and usbwatch is ready before start() returns
// and a caller can plug the board in. Once QEMU has been forked, a false return leaves it running
// until stop() or the destructor ends it.
bool Guest::start(const GuestOptions& options, std::string& error) {
    options_ = options;
    screen_ = std::make_unique<harness::StreamScreen>(options.rows, options.cols);
    int pairs[4][2];
    for (auto& pair : pairs) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            error = std::string("socketpair: ") + std::strerror(errno);
            return false;
        }
    }
    // The first end of each pair stays here; the second becomes QEMU's descriptor 3, 4, 5 or 6, in
    // the same order as the chardevs con, ctl, qmp and ev below.
    console_ = pairs[0][0];
    control_ = pairs[1][0];
    qmp_ = pairs[2][0];
    events_ = pairs[3][0];
    if (!options.usb_chip.empty()) {
        // The board made the pipe and holds it open for reading.
        do {
            // With O_NONBLOCK, opening a FIFO for writing fails at once with ENXIO when nobody
            // reads it, instead of blocking, and later writes do not stall the reader thread on a
            // full pipe.
            usb_chip_ = open(options.usb_chip.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        } while (usb_chip_ < 0 && errno == EINTR);
        if (usb_chip_ < 0) {
            error = options.usb_chip + ": " + std::strerror(errno);
            return false;
        }
    }
    // The destructor writes to this eventfd to get the reader out of a poll() that has no time
    // limit.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int log = open(options.log.empty() ? "/dev/null" : options.log.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (wake_ < 0 || log < 0) {
        error = std::string("eventfd or log: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> args = {
        qemu,
        "-accel",
        "tcg",
        "-m",
        "256",
        "-smp",
        "1",
        "-nodefaults",
        "-no-user-config",
        "-no-reboot",
        "-display",
        "none",
        "-kernel",
        kernel_dir + "/vmlinux",
        "-initrd",
        initramfs,
        "-append",
        "console=ttyS0 loglevel=1 panic=-1 rig.rows=" + std::to_string(options.rows) +
            " rig.cols=" + std::to_string(options.cols),
        "-chardev",
        "socket,id=con,fd=3",
        "-serial",
        "chardev:con",
        "-chardev",
        "socket,id=ctl,fd=4",
        "-serial",
        "chardev:ctl",
        "-chardev",
        "socket,id=qmp,fd=5",
        "-mon",
        "chardev=qmp,mode=control",
        "-chardev",
        "serial,id=bs,path=" + options.board_line,
        "-chardev",
        "socket,id=ev,fd=6"};
    // ttyS2 is the relay's line to the board (cdc_acm) or nothing; ttyS3
    // carries usbwatch's event lines.
    if (options.driver == Driver::Ftdi) {
        // QEMU numbers serial ports in the order of the -serial options, so "null" fills ttyS2 and
        // keeps usbwatch's port at ttyS3. The chardev bs stays unclaimed here, for plug() to give
        // to the usb-serial device.
        args.insert(args.end(), {"-serial", "null", "-device", "qemu-xhci,id=hc"});
    } else {
        args.insert(args.end(), {"-serial", "chardev:bs"});
    }
    args.insert(args.end(), {"-serial", "chardev:ev"});
    // The pointers lead into the strings of `args`, which must not change from here to the exec.
    // Building the array before the fork spares the child any allocation.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        close(log);
        return false;
    }
    if (pid == 0) {
        // QEMU dies with the test, whatever ends the test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl() took effect, the death signal would never come; a
        // changed parent pid shows that case, and the child gives up.
        if (getppid() != parent) {
            _exit(127);
        }
        int null = open("/dev/null", O_RDONLY);
        // dup2() clears close-on-exec on the copy, so QEMU keeps 0 to 6 and loses the originals at
        // the exec. With 0 to 2 open beforehand, no source is overwritten before its turn: the
        // pairs take their numbers upwards from 3 at the lowest, so QEMU's ends are at least 4, 6,
        // 8 and 10, each above its target.
        if (dup2(null, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0 || dup2(pairs[0][1], 3) < 0 ||
            dup2(pairs[1][1], 4) < 0 || dup2(pairs[2][1], 5) < 0 || dup2(pairs[3][1], 6) < 0) {
            _exit(127);
        }
        execvp(qemu, argv.data());
        _exit(127);
    }
    pid_ = pid;
    close(log);
    for (auto& pair : pairs) {
        // With QEMU's ends open here as well, the reader would never see end of file when QEMU
        // dies.
        close(pair[1]);
    }
    // A pidfd turns readable when the process ends, which lets stop() wait for that with a time
    // limit. If the call fails, -1 is kept and stop() falls back to looking at intervals.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    reader_ = std::thread(&Guest::reader, this);
    // A loaded machine slows TCG down several times over: 3 s become 15 s.
    if (!wait_text(
            "control", [](const std::string& t) { return t.find("@@ready") != t.npos; },
            boot_patience)) {
        error = "the guest did not boot to its control shell";
        return false;
    }
    // QMP accepts other commands only after this negotiation, so it has to precede plug(),
    // unplug() and the quit in stop().
    if (!qmp(R"({"execute":"qmp_capabilities"})")) {
        error = "QMP did not answer";
        return false;
    }
    // usbwatch reads usbmon before the board is first plugged in.
    if (run("usbwatch /sys/kernel/debug/usb/usbmon/0u /dev/ttyS3 </dev/null 2>/usbwatch.log &") !=
            0 ||
        !wait_events([](const std::string& t) { return t.find("# usbwatch ready\n") != t.npos; })) {
        error = "usbwatch did not start";
        return false;
    }
    if (options.driver == Driver::Acm &&
        run("guest-relay /dev/ttyGS0 /dev/ttyACM0 /dev/ttyS2 </dev/null 2>/relay.log &") != 0) {
        error = "the relay to the board did not start";
        return false;
    }
    return true;
}

Guest::~Guest() {
    stop();
    if (reader_.joinable()) {
        // An eventfd takes writes of exactly eight bytes, and a nonzero value makes it readable.
        std::uint64_t one = 1;
        while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        // Joined before the descriptors are closed, since the reader polls and reads them through
        // its own copies of their numbers.
        reader_.join();
    }
    for (int* fd : {&console_, &control_, &qmp_, &events_, &usb_chip_, &wake_, &pidfd_}) {
        close_fd(*fd);
    }
}

void Guest::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop(); it also
    // covers a guest that was never started and one that report() has already reaped.
    if (pid_ <= 0) {
        return;
    }
    if (qmp_ >= 0) {
        write_all(qmp_, "{\"execute\":\"quit\"}\n");
    }
    auto until = Clock::now() + quit_patience;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        // An error other than EINTR, such as no such child, ends the loop too, as waiting longer
        // could not change it.
        if (r == pid_ || (r < 0 && errno != EINTR)) {
            break;
        }
        if (Clock::now() >= until) {
            kill(pid_, SIGKILL);
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        pollfd ended{pidfd_, POLLIN, 0};
        // Wakes as soon as QEMU ends. Without a pidfd the set is empty and poll() only sleeps, so
        // the cap of 100 ms sets how often waitpid() looks again.
        poll(&ended, pidfd_ >= 0 ? 1 : 0, std::min(millis_left(until), 100));
    }
    pid_ = -1;
}

// Runs on its own thread and is the only reader of the four sockets. It feeds the console to the
// screen and appends the rest to the texts that wait_text() watches, until all four have closed or
// the destructor wakes it.
void Guest::reader() {
    char buffer[65536];
    bool open[4] = {true, true, true, true};
    const int fds[4] = {console_, control_, qmp_, events_};
    while (open[0] || open[1] || open[2] || open[3]) {
        // poll() skips an entry whose descriptor is negative and sets its revents to 0, so a
        // closed stream drops out while the others keep their places: stream i is always at set[i
        // + 1].
        pollfd set[5] = {{wake_, POLLIN, 0},
                         {open[0] ? fds[0] : -1, POLLIN, 0},
                         {open[1] ? fds[1] : -1, POLLIN, 0},
                         {open[2] ? fds[2] : -1, POLLIN, 0},
                         {open[3] ? fds[3] : -1, POLLIN, 0}};
        if (poll(set, 5, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (set[0].revents != 0) {
            break;
        }
        for (int i = 0; i < 4; ++i) {
            if (set[i + 1].revents == 0) {
                continue;
            }
            ssize_t n = read(fds[i], buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            // End of file or a hard error closes this stream alone; the others are still read to
            // their ends, so QEMU's last output is kept.
            if (n <= 0) {
                open[i] = false;
                continue;
            }
            auto size = static_cast<std::size_t>(n);
            if (i == 0) {
                std::string answers = screen_->feed(buffer, size);
                if (!answers.empty()) {
                    // Replies that the emulated terminal owes to the program's queries go back as
                    // if typed on the console.
                    write_all(console_, answers);
                }
                continue;
            }
            if (i == 3) {
                take_events(buffer, size);
                continue;
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                (i == 1 ? control_text_ : qmp_text_).append(buffer, size);
            }
            changed_.notify_all();
        }
    }
    screen_->end();
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Set under the lock, so that a waiter cannot miss it between its check and its sleep;
        // waits then end at once instead of running out their time.
        ended_ = true;
    }
    changed_.notify_all();
}

bool Guest::write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send() may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a QEMU that has gone into an EPIPE error instead of a SIGPIPE that would end the
        // test. It works on sockets only, which is why take_events() uses write() for the pipe.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

void Guest::take_events(const char* data, std::size_t size) {
    std::string whole;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (std::size_t i = 0; i < size; ++i) {
            // A read can end in the middle of a line, so the unfinished part waits in event_line_
            // for the next call. Waiters and the pipe are given whole lines only.
            event_line_ += data[i];
            if (data[i] == '\n') {
                events_text_ += event_line_;
                // usbwatch's own remarks stay here.
                if (event_line_[0] != '#') {
                    whole += event_line_;
                }
                event_line_.clear();
            }
        }
    }
    // Written on before the waiters hear of them: a test that has seen an
    // event knows that the board has it in its pipe.
    if (usb_chip_ >= 0 && !whole.empty()) {
        ssize_t n;
        do {
            n = write(usb_chip_, whole.data(), whole.size());
        } while (n < 0 && errno == EINTR);
    }
    changed_.notify_all();
}

std::string Guest::events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_text_;
}

bool Guest::wait_events(const std::function<bool(const std::string&)>& done, std::size_t from,
                        Patience p) {
    // `done` sees only the text from byte `from` on, so a caller can pass an earlier
    // events().size() to ignore old events; a `from` beyond the end gives "".
    return wait_text(
        "events", [&](const std::string& t) { return done(from < t.size() ? t.substr(from) : ""); },
        p);
}

bool Guest::wait_text(const std::string& which, const std::function<bool(const std::string&)>& done,
                      Patience p) {
    auto until = Clock::now() + p;
    std::unique_lock<std::mutex> hold(lock_);
    const std::string& text = which == "control"  ? control_text_
                              : which == "events" ? events_text_
                                                  : qmp_text_;
    for (;;) {
        // Called with lock_ held, and the mutex is not recursive: `done` must not call a Guest
        // method that takes the lock, such as events() or run().
        if (done(text)) {
            return true;
        }
        // After a timeout or the reader's end the text is checked once more, as the last bytes may
        // have arrived just then.
        if (ended_ || changed_.wait_until(hold, until) == std::cv_status::timeout) {
            return done(text);
        }
    }
}

std::optional<int> Guest::run(const std::string& command, std::string* output, Patience p) {
    std::size_t from;
    std::string marker;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Taken before the command is sent, so that even an immediate answer lies after it and
        // earlier output is not searched.
        from = control_text_.size();
        // The number is new for each command, so a late answer to one that timed out is not taken
        // for this one's. The space after it keeps "@@1 " from matching in "@@12 0".
        marker = "@@" + std::to_string(++serial_) + " ";
    }
    // A command that ends in & has its terminator already.
    std::string terminator = !command.empty() && command.back() == '&' ? " " : " ; ";
    // For `false` as command 7 the shell gets `{ false ; } 2>&1; echo "@@7 $?"` and answers "@@7
    // 1". After a command ending in & the status tells only that the job was started.
    if (!write_all(control_, "{ " + command + terminator + "} 2>&1; echo \"" + marker + "$?\"\n")) {
        return std::nullopt;
    }
    std::size_t at = std::string::npos, end = std::string::npos;
    bool done = wait_text(
        "control",
        [&](const std::string& t) {
            at = t.find(marker, from);
            // The line end is waited for as well: the status may arrive in two reads, and "12"
            // must not be taken for 1.
            end = at == t.npos ? t.npos : t.find('\n', at);
            return end != t.npos;
        },
        p);
    if (!done) {
        return std::nullopt;
    }
    // The lock was released after the wait, but the text only ever grows at its end, so `at` still
    // points to the marker.
    std::lock_guard<std::mutex> hold(lock_);
    if (output != nullptr) {
        *output = control_text_.substr(from, at - from);
    }
    return std::atoi(control_text_.c_str() + at + marker.size());
}

bool Guest::qmp(const std::string& command, Patience p) {
    std::size_t from;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Older answers stay in the text, so the search begins after them.
        from = qmp_text_.size();
    }
    if (!write_all(qmp_, command + "\n")) {
        return false;
    }
    bool answered = wait_text(
        "qmp",
        [from](const std::string& t) {
            return t.find("\"return\"", from) != t.npos || t.find("\"error\"", from) != t.npos;
        },
        p);
    std::lock_guard<std::mutex> hold(lock_);
    // A timeout and an "error" answer both give false.
    return answered && qmp_text_.find("\"return\"", from) != std::string::npos;
}

std::string Guest::device() const {
    return options_.driver == Driver::Acm ? "/dev/ttyACM0" : "/dev/ttyUSB0";
}

std::string Guest::program() const {
    return options_.driver == Driver::Acm ? "/bin/commands-host-acm" : "/bin/commands-host-usb";
}

bool Guest::plug() {
    if (options_.driver == Driver::Acm) {
        // run() gives nullopt when it times out, which also compares unequal to 0, so a timeout
        // counts as a failure like a nonzero status.
        if (run("insmod /lib/modules/g_serial.ko", nullptr, plug_patience) != 0) {
            return false;
        }
    } else if (!qmp(R"({"execute":"device_add","arguments":)"
                    R"({"driver":"usb-serial","chardev":"bs","id":"ser0"}})",
                    plug_patience)) {
        return false;
    }
    // The node comes when the driver has bound the device: looked for every
    // 20 ms in the guest, 2500 times at most (50 s, longer under load).
    return run("i=0; while [ ! -e " + device() + " ] && [ $i -lt 2500 ]; do sleep 0.02; " +
                   "i=$((i+1)); done; [ -e " + device() + " ]",
               nullptr, plug_patience) == 0;
}

bool Guest::unplug() {
    if (options_.driver == Driver::Acm) {
        if (run("rmmod g_serial", nullptr, plug_patience) != 0) {
            return false;
        }
    } else {
        std::size_t from;
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Noted before device_del is sent: DEVICE_DELETED may already have arrived by the time
            // qmp() returns, and one from an earlier unplug must not count.
            from = qmp_text_.size();
        }
        // The chardev is free for the next plug once QEMU has deleted the
        // device, which waits for the guest to let go of it: slow on a
        // loaded machine, like a plug.
        if (!qmp(R"({"execute":"device_del","arguments":{"id":"ser0"}})", plug_patience) ||
            !wait_text(
                "qmp",
                [from](const std::string& t) { return t.find("DEVICE_DELETED", from) != t.npos; },
                plug_patience)) {
            return false;
        }
    }
    return run("i=0; while [ -e " + device() + " ] && [ $i -lt 2500 ]; do sleep 0.02; " +
                   "i=$((i+1)); done; [ ! -e " + device() + " ]",
               nullptr, plug_patience) == 0;
}

bool Guest::start_program(const std::string& build) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Noted before the start, so that wait_program() finds the exit line of a program that
        // ends at once, but not that of an earlier run.
        program_from_ = control_text_.size();
    }
    // The echo stands outside the console redirection, so "@@exit" and the status come on the
    // control line once the program ends. True means only that the background job was launched.
    return run("(cd /; console_run " + (build.empty() ? program() : build) +
               " </dev/ttyS0 >/dev/ttyS0 2>&1; echo \"@@exit $?\") &") == 0;
}

std::optional<int> Guest::wait_program(Patience p) {
    std::size_t at = std::string::npos;
    std::size_t from;
    {
        std::lock_guard<std::mutex> hold(lock_);
        from = program_from_;
    }
    bool ended = wait_text(
        "control",
        [&](const std::string& t) {
            // run()'s markers have a number after "@@" and cannot match here. program_from_ is
            // left as it is, so a second call finds the same line and returns the same status.
            at = t.find("@@exit ", from);
            return at != t.npos && t.find('\n', at) != t.npos;
        },
        p);
    if (!ended) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> hold(lock_);
    // 7 is the length of "@@exit "; atoi() stops at the line end.
    return std::atoi(control_text_.c_str() + at + 7);
}

bool Guest::send(std::string_view keys) {
    return write_all(console_, keys);
}

std::string Guest::report() {
    std::string out;
    // QEMU 7.2 can die of SIGSEGV in usb_wakeup when a byte from the board
    // reaches its FT232 while the device is being deleted (an unplug right
    // after the board's last byte): a fault of the emulator, named here as
    // such.
    int status = 0;
    // WNOHANG gives 0 while QEMU still runs, and then nothing is reported. A QEMU that has ended
    // is reaped here, so pid_ must be cleared or stop() would wait for, and might signal, a pid no
    // longer its own.
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        out +=
            WIFSIGNALED(status)
                ? "---- QEMU died of signal " + std::to_string(WTERMSIG(status)) + " (" +
                      strsignal(WTERMSIG(status)) + ") ----\n"
                : "---- QEMU ended with status " + std::to_string(WEXITSTATUS(status)) + " ----\n";
    }
    out += "---- guest console ----\n";
    // There is no screen until start() has been called, and a report may be asked for before that.
    if (screen_) {
        std::string raw = screen_->raw();
        constexpr std::size_t last = 1500;
        out += screen_->dump() + "---- its last bytes ----\n" +
               harness::visible(raw.size() > last ? raw.substr(raw.size() - last) : raw) + "\n";
    }
    // Taken only for the texts, which the reader may still be extending.
    std::lock_guard<std::mutex> hold(lock_);
    constexpr std::size_t tail = 4000;
    out += "---- guest control line, the last bytes ----\n";
    out += control_text_.size() > tail ? control_text_.substr(control_text_.size() - tail)
                                       : control_text_;
    out += "\n---- usbwatch's events ----\n" + events_text_;
    out += "\n---- QMP, the last bytes ----\n";
    out += qmp_text_.size() > tail ? qmp_text_.substr(qmp_text_.size() - tail) : qmp_text_;
    return out + "\n";
}

} // namespace kernelrig
