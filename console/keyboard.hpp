// The keyboard: single bytes from standard input, and the key poll that
// gathers the bytes of one key press and tells which key of the menu it was.
//
// Principles:
//  - The terminal's modes are changed only for the length of one read and
//    put back exactly as found right after it; between reads the terminal
//    has the modes it had when the program started.
//  - kbhit waits at most 0.1 s, in the terminal's own read time-out (VTIME);
//    nothing here spins.
//  - A read that timed out is no end of input: later reads see later keys.
//  - A stop during a read puts the found modes back first; the continue
//    applies the read's modes again (console/signals.hpp).
//
// Order of calls in a key poll: kbhit, and after every kbhit that returned 1
// exactly one getch, so one byte of push-back is all the poll needs.
#pragma once

#include <cstdint>

namespace console {

// The key poll record: the bytes of the last poll (the last five, each in the
// slot of its position modulo 5, unwritten slots 0), the byte when the poll
// captured exactly one (else 0), and whether it captured at most one.
extern std::int32_t KeyCode[5];
extern std::int32_t KeyHit;
extern std::int32_t SingleKey;

// Set once standard input has really ended (a pipe or file at its end, a
// terminal that hung up, a failed read); a timed-out read never sets it.
extern bool InputEnded;

// The bytes of the keys the program knows, as the terminal sends them: Esc
// alone; Cursor right and Cursor left as Esc, '[' and their final byte; m for
// the move length; y and n at the exit prompt.
enum KeyByte : std::int32_t {
    EscByte = 27,
    BracketByte = '[',
    RightFinalByte = 'C',
    LeftFinalByte = 'D',
    MByte = 'm',
    YesByte = 'y',
    NoByte = 'n',
};

// The keys that the main menu knows.
enum class Key { None, CursorLeft, CursorRight, M, Esc };

// 1 when a byte arrives within 0.1 s, left pending for the next read; else 0.
int kbhit();

// The next byte of standard input (0..255) without echo or line editing,
// waiting for one; -1 at the end of input or on a failed read.
int getch();

// getch for a wait that must give way to a redraw: a resize or a continue
// after a stop ends it with -1 (InputEnded stays false), and the screen change
// is then pending (TakeScreenChange).
int getch_waking();

// Resets the key poll record for a new poll.
void KeyPollBegin();

// Stores one captured byte in the key poll record.
void KeyPollStore(int byte);

// Closes the poll: a poll of more than one byte has no single key.
void KeyPollEnd();

// One key poll: gathers every byte that follows the one before it within 0.1 s.
void KeyPoll();

// Which menu key the record holds, tested as Cursor left, Cursor right, m, Esc.
Key RecognizedKey();

} // namespace console
