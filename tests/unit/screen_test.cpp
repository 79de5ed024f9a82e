// Byte-exact checks of what the text screen writes, taken in-process from
// stdout.
#include "console/screen.hpp"
#include "control/move.hpp"
#include "harness/harness.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using harness::captured_stdout;
using harness::goto_xy;

// Each test starts from the default geometry and the first move length.
class Screen : public ::testing::Test {
  protected:
    // The geometry and move length are globals that outlive a test, and several tests below change
    // them, so every test sets them back here first.
    void SetUp() override {
        console::MaxRows = 24;
        console::MaxCols = 80;
        console::MessageX = 1;
        console::MessageY = 24;
        control::MoveLength = 1;
    }
};

TEST_F(Screen, GotoxyWritesRowThenColumnInDecimal) {
    struct Case {
        int x, y;
        std::string bytes;
    };
    // Arguments come as column, row but go out as row, column: x 10, y 3 gives ESC[3d and then
    // ESC[10G, spelled in hex in the first case. Zero, negative and extreme values are written as
    // they are, without clamping.
    const Case cases[] = {
        {10, 3, "\x1b\x5b\x33\x64\x1b\x5b\x31\x30\x47"},
        {1, 26, "\x1b\x5b\x32\x36\x64\x1b\x5b\x31\x47"},
        {1, -4, "\x1b[-4d\x1b[1G"},
        {0, 0, "\x1b[0d\x1b[0G"},
        {-2147483647 - 1, 2147483647, "\x1b[2147483647d\x1b[-2147483648G"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(captured_stdout([&] { console::gotoxy(c.x, c.y); }), c.bytes)
            << "x " << c.x << ", y " << c.y;
    }
    // Row 26 lies below a screen of 5 rows and must still be written unchanged, as the error row
    // is addressed below the message row.
    console::MaxRows = 5;
    EXPECT_EQ(captured_stdout([] { console::gotoxy(1, 26); }), goto_xy(1, 26))
        << "height plays no part";
}

TEST_F(Screen, ClrscrBlanksRowsInEitherOrder) {
    std::string row(80, ' ');
    // The cursor is placed once, on the smaller row number; the line feed after each blank row
    // then leads to the next. Both ends count, so 3 to 5 is three rows, and equal ends blank one.
    std::string expected = goto_xy(1, 3) + row + "\n" + row + "\n" + row + "\n";
    EXPECT_EQ(captured_stdout([] { console::clrscr(5, 3); }), expected);
    EXPECT_EQ(captured_stdout([] { console::clrscr(3, 5); }), expected);
    EXPECT_EQ(captured_stdout([] { console::clrscr(7, 7); }), goto_xy(1, 7) + row + "\n");

    // Rows 0 and 1 are still two rows, so two line feeds remain when there are no blanks to write.
    console::MaxCols = 0;
    EXPECT_EQ(captured_stdout([] { console::clrscr(1, 0); }), goto_xy(1, 0) + "\n\n")
        << "a screen of no width blanks with bare line feeds";
}

TEST_F(Screen, PrintRowFillsTheWidthWithoutLineFeed) {
    console::MaxCols = 100;
    EXPECT_EQ(captured_stdout([] { console::PrintRow('-', 36); }),
              goto_xy(1, 36) + std::string(100, '-'));
}

TEST_F(Screen, CentredTitleGetsHalfTheFreeWidth) {
    const char* title = "*** Main menu plotter ***"; // 25 characters
    struct Case {
        int cols;
        int blanks;
    };
    // The blanks are (columns - 25) / 2 rounded down: 80 gives 55 / 2 = 27, and 26 gives 1 / 2 =
    // 0. At widths below the title's 25 characters the count stays 0 instead of going negative,
    // and the title is written whole.
    const Case cases[] = {{80, 27}, {81, 28}, {27, 1},     {26, 0},       {25, 0},
                          {10, 0},  {0, 0},   {1000, 487}, {65535, 32755}};
    for (const Case& c : cases) {
        console::MaxCols = c.cols;
        // The row is blanked first, which leaves the cursor on the next row because of the line
        // feed, so a second positioning is needed before the text.
        std::string expected = goto_xy(1, 1) + std::string(static_cast<size_t>(c.cols), ' ') +
                               "\n" + goto_xy(1, 1) +
                               std::string(static_cast<size_t>(c.blanks), ' ') + title + "\n";
        EXPECT_EQ(captured_stdout([&] { console::MessageText(title, 1, 1, 1); }), expected)
            << c.cols << " columns";
    }
}

TEST_F(Screen, OnlyCentringFlagOneAddsBlanks) {
    // Other nonzero values must not count as true: with 2 or -1 the text starts right at column 5.
    // With flag 1, "ab" gets (80 - 2) / 2 = 39 blanks, written from column 5 on.
    for (int flag : {0, 2, -1}) {
        std::string expected = goto_xy(1, 7) + std::string(80, ' ') + "\n" + goto_xy(5, 7) + "ab\n";
        EXPECT_EQ(captured_stdout([&] { console::MessageText("ab", 5, 7, flag); }), expected)
            << "flag " << flag;
    }
    // The blanks depend on the width alone, not on the column.
    EXPECT_EQ(captured_stdout([] { console::MessageText("ab", 5, 7, 1); }),
              goto_xy(1, 7) + std::string(80, ' ') + "\n" + goto_xy(5, 7) + std::string(39, ' ') +
                  "ab\n");
}

TEST_F(Screen, TextsGoOutAsData) {
    // The texts hold conversion specifiers that would read, or with %n write through, arguments
    // that were never passed if a text were used as a printf format.
    EXPECT_EQ(captured_stdout([] { console::MessageText("100% %s %n", 1, 2, 0); }),
              goto_xy(1, 2) + std::string(80, ' ') + "\n" + goto_xy(1, 2) + "100% %s %n\n");
    EXPECT_EQ(captured_stdout([] { console::ErrorText("50% %d"); }),
              goto_xy(1, 26) + std::string(80, ' ') + "\n" + goto_xy(1, 26) + "Last error: 50% %d");
}

TEST_F(Screen, ErrorTextBeforeMeasurementLandsOnRow26AndReplacesTheLast) {
    // The error row is MessageY + 2: 24 gives row 26 here, and 37 gives row 39 below. No line feed
    // follows the message, unlike in MessageText.
    std::string blank = goto_xy(1, 26) + std::string(80, ' ') + "\n";
    EXPECT_EQ(captured_stdout([] { console::ErrorText("init_serialport: Unable to open port "); }),
              blank + goto_xy(1, 26) + "Last error: init_serialport: Unable to open port ");

    console::MessageY = 37;
    console::MaxCols = 100;
    EXPECT_EQ(captured_stdout([] { console::ErrorText("x"); }),
              goto_xy(1, 39) + std::string(100, ' ') + "\n" + goto_xy(1, 39) + "Last error: x");
}

TEST_F(Screen, MenuRedrawsRowsAboveTheRuleRowOnly) {
    // SetUp left MoveLength at 1, so the 10000 expected in the menu can only come from the
    // argument.
    std::string out = captured_stdout([] { console::PrintMenue_01(10000); });
    std::string row(80, ' ');
    // Rows 1 to 22 are blanked in one run from a single positioning. Each menu line then blanks
    // its own row once more before its text, which is what `line` builds.
    std::string expected = goto_xy(1, 1);
    for (int y = 1; y <= 22; ++y) {
        expected += row + "\n";
    }
    auto line = [&](const std::string& text, int x, int y) {
        return goto_xy(1, y) + row + "\n" + goto_xy(x, y) + text + "\n";
    };
    expected += line(std::string(27, ' ') + "*** Main menu plotter ***", 1, 1);
    expected += line("M            - toggle move length, current value = 10000 step(s)", 10, 3);
    expected += line("Cursor right - move motor clockwise", 10, 4);
    expected += line("Cursor left  - move motor counterclockwise", 10, 5);
    expected += line("Esc          - leave program", 10, 18);
    EXPECT_EQ(out, expected);
}

TEST_F(Screen, GetTermSizeWithoutTerminalKeepsDefaultsAndSaysSo) {
    // stdout is a file here, so the window size cannot be read.
    EXPECT_EQ(captured_stdout([] { console::GetTermSize(); }), "Can't get size of terminal window");
    // These are the values from SetUp: a failed measurement must leave the geometry usable,
    // including the message row.
    EXPECT_EQ(console::MaxRows, 24);
    EXPECT_EQ(console::MaxCols, 80);
    EXPECT_EQ(console::MessageY, 24);
}

} // namespace
