// peers: other programs on the board's line, and what the kernel says about
// who holds it -- the serial tools people use, run on a terminal of their
// own, another user to run them as, and the descriptors and locks of a
// process read from /proc.
#pragma once

#include "harness/harness.hpp"

#include <string>
#include <vector>

namespace harness {

// The full path of program `name` on $PATH (or in /usr/bin, /bin); "" if none.
std::string find_program(std::string_view name);

// The command that runs `argv` as the user and group 65534 (nobody), with no
// supplementary groups, through setpriv: a user without CAP_SYS_ADMIN, whom
// TIOCEXCL keeps off a line.
std::vector<std::string> as_nobody(const std::vector<std::string>& argv);

// Options that start `argv` (argv[0] a full path) on a terminal of its own
// in the test's directory.
HostOptions program_options(const std::vector<std::string>& argv);

// Lets every user reach the line: the test's directory searchable and
// readable, the pty slave readable and writable by all. False on failure.
bool open_to_all(const std::string& dir, const std::string& slave);

// A copy of the program `exe` in `dir`, executable by every user, for runs as
// another user: the build tree may lie below a directory that only root can
// enter (a clone in /root). Its path, or "" on failure.
std::string copy_for_all(const std::string& exe, const std::string& dir);

// The number of descriptors process `pid` holds on `path`: entries of
// /proc/PID/fd open on its device, also once it has been deleted (a pty
// whose board has gone); -1 if the process cannot be read.
int descriptors_on(int pid, const std::string& path);

// A descriptor of this process on the open line that process `pid` holds on
// `path` (pidfd_getfd: the program's own descriptor, not a new open, which
// TIOCEXCL would refuse to all but root); -1 with errno set on failure.
// Closing it leaves the program's descriptor as it was.
int copy_descriptor(int pid, const std::string& path);

// True when process `pid` holds a flock() lock on some file (/proc/locks).
bool holds_flock(int pid);

// Writes a UUCP lock file at `path` holding `pid` as minicom does: ten
// columns, right-aligned, then a line feed. False on failure.
bool write_lock_file(const std::string& path, int pid);

// The pid of a process that has ended and been reaped: no live process has
// it (barring reuse, which takes the whole pid range to come round).
int dead_pid();

} // namespace harness
