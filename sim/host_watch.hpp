// host_watch: how the simulated board follows the host's descriptors on the
// line's slave (host_watch.cpp), and what the board's thread does when the
// host takes the line or lets it go (board_loop.cpp).
#pragma once

#include "board_state.hpp"

namespace boardsim {

// Reads the watch on the slave: the host's opens, closes and reads. True when
// the host read something.
bool read_watch(Board& board);

// The host opened the line: the board resets and boots.
void host_opened(Board& board);

// The host closed its last descriptor on the line. The line is made as a
// real port leaves it at its last close before the status says it is free,
// so that whoever waits for that finds no exclusive mode left.
void host_closed(Board& board);

} // namespace boardsim
