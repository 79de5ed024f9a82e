// proc_descriptors: the descriptors processes hold, as /proc shows them (each
// entry of /proc/PID/fd a link to the path the descriptor is open on), for
// the simulated board, the tests' harness and the kernel rig's relay.
#pragma once

#include <functional>
#include <string_view>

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

} // namespace boardsim
