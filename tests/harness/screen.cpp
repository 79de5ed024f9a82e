// The emulated screen, read through libvterm.
#include "harness.hpp"

#include <vterm.h>

namespace harness {

namespace {

// Appends code point `c` to `out` as UTF-8.
void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+00E9: 0xe9 >> 6 is 3 and the low six bits are 0x29, giving c3 a9.
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        // U+2500 becomes e2 94 80: four bits, then six, then six.
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

} // namespace

int Screen::rows() const {
    int rows = 0, cols = 0;
    // Asked of the emulator each time, so a resize shows at once.
    vterm_get_size(vt_, &rows, &cols);
    return rows;
}

int Screen::cols() const {
    int rows = 0, cols = 0;
    vterm_get_size(vt_, &rows, &cols);
    return cols;
}

std::string Screen::cell(int x, int y) const {
    std::string out;
    // Positions count from 1. One off the screen gives "", as does a cell nothing was written to.
    if (y < 1 || y > rows() || x < 1 || x > cols()) {
        return out;
    }
    VTermScreenCell cell{};
    if (vterm_screen_get_cell(screen_, VTermPos{y - 1, x - 1}, &cell) == 0) {
        return out;
    }
    // A cell holds a base character and its combining marks; a zero ends the list unless it is
    // full.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
        if (cell.chars[i] == static_cast<std::uint32_t>(-1)) {
            break; // the right half of a wide character
        }
        append_utf8(out, cell.chars[i]);
    }
    return out;
}

std::string Screen::row(int y) const {
    std::string out;
    if (y < 1 || y > rows()) {
        return out;
    }
    int width = cols();
    for (int x = 1; x <= width; ++x) {
        VTermScreenCell cell{};
        if (vterm_screen_get_cell(screen_, VTermPos{y - 1, x - 1}, &cell) == 0) {
            continue;
        }
        if (cell.chars[0] == 0) {
            // An empty cell must still take up a place, or the text to its right would move left.
            out += ' ';
        } else if (cell.chars[0] != static_cast<std::uint32_t>(-1)) {
            // The right half of a wide character adds nothing, so after one the offsets in the
            // string fall behind the screen's columns.
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
                append_utf8(out, cell.chars[i]);
            }
        }
    }
    // On a blank row find_last_not_of gives npos, and npos + 1 is 0, so everything is erased.
    // Blanks the program wrote at the end of a row go as well.
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
}

Cursor Screen::cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    // libvterm counts from 0, this interface from 1.
    return Cursor{pos.col + 1, pos.row + 1};
}

int Screen::find(std::string_view text) const {
    int height = rows();
    for (int y = 1; y <= height; ++y) {
        // Each row is searched by itself, from the top: text that wraps onto the next row is not
        // found, nor are blanks trimmed from a row's end. Since rows start at 1, the 0 below can
        // mean none.
        if (row(y).find(text) != std::string::npos) {
            return y;
        }
    }
    return 0;
}

std::string Screen::dump() const {
    std::string out;
    int height = rows();
    for (int y = 1; y <= height; ++y) {
        char number[16];
        std::snprintf(number, sizeof number, "%3d|", y);
        out += number;
        out += row(y);
        out += '\n';
    }
    Cursor c = cursor();
    out += "cursor at column " + std::to_string(c.x) + ", row " + std::to_string(c.y) + " of " +
           std::to_string(height) + " x " + std::to_string(cols()) + "\n";
    return out;
}

} // namespace harness
