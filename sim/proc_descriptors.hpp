// proc_descriptors: the descriptors processes hold, as /proc shows them (each
// entry of /proc/PID/fd a link to the path the descriptor is open on), for
// the simulated board, the tests' harness and the kernel rig's relay. A
// link's text is a path as the process's own root and mounts show it (a
// process in a chroot or another mount namespace holds its own /dev/pts/3),
// so what a descriptor is open on is told by its device, not by that text.
#pragma once

#include <functional>
#include <string_view>
#include <sys/stat.h>

namespace boardsim {

// What one descriptor is open on: the process, the descriptor's number and
// the target of its link ("/dev/pts/3", "/dev/ttyACM0 (deleted)").
using DescriptorSeen = std::function<void(int pid, int number, std::string_view target)>;

// Calls `seen` for each descriptor process `pid` holds; false when its
// descriptors cannot be read (no such process, or one of another user).
// Descriptors closed while they are read are left out.
bool each_descriptor_of(int pid, const DescriptorSeen& seen);

// Calls `seen` for each descriptor of every process whose descriptors can
// be read.
void each_descriptor(const DescriptorSeen& seen);

// What descriptor `number` of process `pid` is open on, as stat gives it
// through /proc/PID/fd/NUMBER; false when it cannot be seen (closed
// meanwhile, or the process is gone or another user's).
bool descriptor_node(int pid, int number, struct stat& node);

// Whether `a` and `b` are the same device node: the same device number on
// the same filesystem (each devpts instance has its own /dev/pts/0, 1, ...
// with the same numbers); for what is no device, the same inode.
bool same_node(const struct stat& a, const struct stat& b);

} // namespace boardsim
