// The controller link as it is, but built to set the line to another rate
// (RIG_OTHER_RATE, a termios speed such as B57600) than the board's: for the
// rig's case in which the board's USB chip must see that coding and garble.
#include <termios.h>

#ifndef RIG_OTHER_RATE
#error "RIG_OTHER_RATE is the termios speed to set"
#endif

#define cfsetispeed(modes, speed) cfsetispeed(modes, RIG_OTHER_RATE)
#define cfsetospeed(modes, speed) cfsetospeed(modes, RIG_OTHER_RATE)
#include "link/port.cpp"
