// Signals versus the terminal's modes and the screen.
//
// A key read changes the modes of standard input for its one read. Should a
// signal end the program in that moment (SIGINT, SIGTERM, SIGHUP, SIGQUIT),
// the handler puts the modes found back and ends the program by the same
// signal with its default action, so the operator's shell sees the same exit.
// A stop (SIGTSTP) in that moment puts the found modes back before the
// program stops by the default action; the continue (SIGCONT) applies the
// read's modes again. Between reads no modes are held and the handlers only
// pass the signal on.
//
// A change of the window's size (SIGWINCH) and a continue after a stop (the
// shell has written over the screen) only raise a flag, which the program
// takes at the next moment it may write and then redraws the whole screen.
// Interrupted system calls are restarted, except the read of a waking key
// read (the exit prompt), which ends so that the redraw comes at once.
#pragma once

#include <termios.h>

namespace console {

// Installs the handlers once; a fatal signal or a stop that the program was
// started with ignored stays ignored.
void GuardTerminalModes();

// Applies `changed` to standard input for one read, noting `found` for the
// handlers to put back; with `waking`, a resize or a continue ends the read.
void ApplyReadModes(const termios& found, const termios& changed, bool waking);

// Puts the found modes back after the read and notes that no modes are held.
void PutModesBack();

// Whether the screen must be redrawn (a resize, a continue), without taking it.
bool ScreenChangePending();

// Takes the redraw flag: true once for each change since the last call.
bool TakeScreenChange();

} // namespace console
