// The text screen; see screen.hpp for its principles.
#include "console/screen.hpp"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>

namespace console {

std::int32_t MaxRows = 24;
std::int32_t MaxCols = 80;
std::int32_t MessageX = 1;
std::int32_t MessageY = 24;

namespace {

// The message that ErrorText last wrote, while it stands on the error row;
// "" once that row has been blanked.
char ShownError[256] = "";

// Writes count copies of ch to stdout, a block at a time.
void repeat(char ch, std::int64_t count) {
    char block[256];
    std::memset(block, ch, sizeof block);
    while (count > 0) {
        std::size_t n = count < static_cast<std::int64_t>(sizeof block)
                            ? static_cast<std::size_t>(count)
                            : sizeof block;
        std::fwrite(block, 1, n, stdout);
        count -= static_cast<std::int64_t>(n);
    }
}

} // namespace

void GetTermSize() {
    winsize ws{};
    if (ioctl(1, TIOCGWINSZ, &ws) < 0) {
        std::fputs("Can't get size of terminal window", stdout);
        return;
    }
    MaxRows = ws.ws_row;
    MaxCols = ws.ws_col;
    MessageY = MaxRows - 3;
}

int gotoxy(std::int32_t x, std::int32_t y) {
    // Each number on its own first: at most 11 characters for a 32-bit value.
    char row[12];
    char col[12];
    char* row_end = std::to_chars(row, row + sizeof row, y).ptr;
    char* col_end = std::to_chars(col, col + sizeof col, x).ptr;

    // Then the whole sequence, written in one piece: at most 28 bytes.
    char seq[32];
    std::size_t n = 0;
    seq[n++] = '\x1b';
    seq[n++] = '[';
    for (const char* p = row; p != row_end; ++p) {
        seq[n++] = *p;
    }
    seq[n++] = 'd';
    seq[n++] = '\x1b';
    seq[n++] = '[';
    for (const char* p = col; p != col_end; ++p) {
        seq[n++] = *p;
    }
    seq[n++] = 'G';
    std::fwrite(seq, 1, n, stdout);
    return 0;
}

void clrscr(std::int32_t a, std::int32_t b) {
    std::int32_t lo = a < b ? a : b;
    std::int32_t hi = a < b ? b : a;
    if (lo <= ErrorRow() && ErrorRow() <= hi) {
        ShownError[0] = '\0';
    }
    gotoxy(1, lo);
    // The line feeds take the cursor down; widened so that no pair of rows overflows.
    for (std::int64_t row = lo; row <= hi; ++row) {
        repeat(' ', MaxCols);
        std::fputc('\n', stdout);
    }
}

void PrintRow(char ch, std::int32_t y) {
    gotoxy(1, y);
    repeat(ch, MaxCols);
}

void MessageText(const char* text, std::int32_t x, std::int32_t y, std::int32_t centre) {
    clrscr(y, y);
    gotoxy(x, y);

    std::int64_t length = static_cast<std::int64_t>(std::strlen(text));
    std::int64_t blanks = 0;
    if (centre == 1 && length < MaxCols) {
        blanks = (MaxCols - length) / 2;
    }

    // The line is composed in a fixed buffer; a line longer than the buffer
    // (the centred title on a very wide terminal) goes out a buffer at a time.
    char line[512];
    std::size_t used = 0;
    auto append = [&](char c) {
        if (used == sizeof line) {
            std::fwrite(line, 1, used, stdout);
            used = 0;
        }
        line[used++] = c;
    };
    for (std::int64_t i = 0; i < blanks; ++i) {
        append(' ');
    }
    for (const char* p = text; *p != '\0'; ++p) {
        append(*p);
    }
    std::fwrite(line, 1, used, stdout);
    std::fputc('\n', stdout);
}

void ErrorText(const char* message) {
    clrscr(ErrorRow(), ErrorRow());
    gotoxy(1, ErrorRow());
    std::printf("Last error: %s", message);
    std::snprintf(ShownError, sizeof ShownError, "%s", message);
}

void PrintMenue_01(std::int64_t move_length) {
    clrscr(1, RuleRow() - 1);
    MessageText("*** Main menu plotter ***", 1, 1, 1);

    char line[300];
    std::snprintf(line, sizeof line,
                  "M            - toggle move length, current value = %" PRId64 " step(s)",
                  move_length);
    MessageText(line, 10, 3, 0);
    MessageText("Cursor right - move motor clockwise", 10, 4, 0);
    MessageText("Cursor left  - move motor counterclockwise", 10, 5, 0);
    MessageText("Esc          - leave program", 10, 18, 0);
}

void DrawScreen(std::int64_t move_length) {
    GetTermSize();
    clrscr(1, MaxRows);
    PrintRow('-', RuleRow());
    PrintMenue_01(move_length);
}

void RedrawScreen(std::int64_t move_length) {
    char error[sizeof ShownError];
    std::memcpy(error, ShownError, sizeof error);
    DrawScreen(move_length);
    if (error[0] != '\0') {
        ErrorText(error);
    }
}

} // namespace console
