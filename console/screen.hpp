// The text screen: geometry, cursor placement, blanked rows, the menu and the
// texts of the message, prompt and error rows, all written to standard output.
//
// Principles:
//  - The screen is addressed with two ECMA-48 functions only, VPA (ESC [ y d)
//    and CHA (ESC [ x G); no terminal database, no other control sequence.
//  - Rows are blanked by writing spaces over them; no copy of the screen is
//    kept (only the error row's message, for a redraw), so every operation
//    places the cursor absolutely and overwrites.
//  - Output goes through stdout with its default buffering and is never
//    flushed by hand: what the operator must see before a wait ends in '\n'.
//  - Coordinates are 1-based and go out unclamped, negative ones included.
//  - Only the named rows at the bottom follow the terminal's height; the
//    menu's rows are fixed.
#pragma once

#include <cstdint>

namespace console {

// Screen geometry; until GetTermSize has measured the terminal it is the
// default 24 x 80 with the message row on row 24 (so errors land on row 26).
extern std::int32_t MaxRows;
extern std::int32_t MaxCols;
extern std::int32_t MessageX;
extern std::int32_t MessageY;

// The named rows, from MessageY at the moment they are asked for: the rule
// row of '-', the message row with the waiting message, the prompt row with
// the exit prompt, the error row with the last failure.
inline std::int32_t RuleRow() {
    return MessageY - 1;
}
inline std::int32_t MessageRow() {
    return MessageY;
}
inline std::int32_t PromptRow() {
    return MessageY + 1;
}
inline std::int32_t ErrorRow() {
    return MessageY + 2;
}

// Takes the size of the terminal on stdout; on failure says so in place and
// keeps the geometry it had.
void GetTermSize();

// Places the cursor at column x, row y: ESC [ y d ESC [ x G. Always 0.
int gotoxy(std::int32_t x, std::int32_t y);

// Blanks rows a to b (in either order) with MaxCols spaces and a line feed
// each; the cursor ends at column 1 of the row below the last.
void clrscr(std::int32_t a, std::int32_t b);

// Fills row y from column 1 with MaxCols copies of ch; no line feed.
void PrintRow(char ch, std::int32_t y);

// Blanks row y, then writes text from column x and a line feed; with
// centre == 1 a text narrower than the screen is preceded by half the free
// width in blanks.
void MessageText(const char* text, std::int32_t x, std::int32_t y, std::int32_t centre);

// Blanks the error row and writes "Last error: " and the message there,
// without a line feed; the message is kept for a redraw while it stands.
void ErrorText(const char* message);

// Blanks every row above the rule row and draws the main menu showing
// `move_length`, the current move length.
void PrintMenue_01(std::int64_t move_length);

// The whole screen as start-up draws it: measures the terminal, blanks rows 1
// to MaxRows, draws the rule row and the menu showing `move_length`.
void DrawScreen(std::int64_t move_length);

// DrawScreen after a resize or a stop, and the error row again as it stood;
// the message and prompt rows are the caller's to write.
void RedrawScreen(std::int64_t move_length);

} // namespace console
