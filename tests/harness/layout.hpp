// layout: the whole screen the program shows on a terminal of a given size,
// row by row, for tests that compare a screen read back (libvterm or tmux)
// with what start-up and a redraw must leave.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace harness {

// The screen of `rows` x `cols` (at least 23 rows, where nothing overlaps) as
// the program draws it: the title centred on row 1, the menu showing move
// length `steps` on rows 3 to 5 and 18, the rule row, "Waiting for key
// press." on the message row, `prompt` on the prompt row and, unless `error`
// is "", "Last error: " and `error` on the error row; every row with its
// trailing blanks trimmed.
std::vector<std::string> menu_screen(int rows, int cols, long steps = 1,
                                     std::string_view prompt = "", std::string_view error = "");

// The rows of `got` that differ from `want`, numbered, for failure messages.
std::string screen_difference(const std::vector<std::string>& want,
                              const std::vector<std::string>& got);

} // namespace harness
