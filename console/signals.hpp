// Fatal signals versus the terminal's modes.
//
// A key read changes the modes of standard input for its one read. Should a
// signal end the program in that moment (SIGINT, SIGTERM, SIGHUP, SIGQUIT),
// the handler puts the modes found back and ends the program by the same
// signal with its default action, so the operator's shell sees the same exit.
// Between reads no modes are held and the handler only passes the signal on.
#pragma once

#include <termios.h>

namespace console {

// Installs the handler for the fatal signals once; a signal that the program
// was started with ignored stays ignored.
void GuardTerminalModes();

// Notes the modes a read is about to change, for the handler to put back.
void HoldModes(const termios& found);

// Notes that the read has put the modes back.
void ReleaseModes();

} // namespace console
