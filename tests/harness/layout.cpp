// The whole screen the program shows, row by row.
#include "layout.hpp"

#include "expect.hpp"

#include <algorithm>

namespace harness {

// Builds the screen a test expects as one string per row, and turns a mismatch between two such
// screens into text. Rows and columns count from 1 as on a terminal, while the vector counts from
// 0; a row nothing is put on stays an empty string. Each put replaces its whole row, so where rows
// counted from the bottom meet the fixed ones, the later put wins.
std::vector<std::string> menu_screen(int rows, int cols, long steps, std::string_view prompt,
                                     std::string_view error) {
    std::vector<std::string> screen(static_cast<std::size_t>(std::max(rows, 0)));
    auto put = [&](int y, int x, const std::string& text) {
        // Rows off the screen are dropped: with 3 rows, rows - 4 is -1.
        if (y >= 1 && y <= rows) {
            screen[static_cast<std::size_t>(y - 1)] =
                std::string(static_cast<std::size_t>(x - 1), ' ') + text;
        }
    };
    // Halving rounds down: 55 spare columns give 27 blanks, so the title starts in column 28.
    int title_blanks = cols > static_cast<int>(texts::title.size())
                           ? (cols - static_cast<int>(texts::title.size())) / 2
                           : 0;
    put(1, 1 + title_blanks, texts::title);
    put(3, 10, texts::move_text(steps));
    put(4, 10, texts::right_line);
    put(5, 10, texts::left_line);
    put(18, 10, texts::esc_line);
    put(rows - 4, 1, std::string(static_cast<std::size_t>(std::max(cols, 0)), '-'));
    put(rows - 3, 1, texts::waiting_message);
    if (!prompt.empty()) {
        put(rows - 2, 1, std::string(prompt));
    }
    if (!error.empty()) {
        put(rows - 1, 1, texts::error_line(error));
    }
    return screen;
}

std::string screen_difference(const std::vector<std::string>& want,
                              const std::vector<std::string>& got) {
    std::string out;
    std::size_t n = std::max(want.size(), got.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Stands in for a row that one side lacks, so a missing row differs from an empty one.
        const std::string none = "(no row)";
        const std::string& w = i < want.size() ? want[i] : none;
        const std::string& g = i < got.size() ? got[i] : none;
        if (w != g) {
            out += "row " + std::to_string(i + 1) + ": want \"" + w + "\"\n        got  \"" + g +
                   "\"\n";
        }
    }
    return out.empty() ? "(the same)\n" : out;
}

} // namespace harness
