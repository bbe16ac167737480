/*
 * Checks the console's text output in two settings: on the in-memory 80x25 grid, and with standard
 * output redirected, where printing sends bytes instead of changing cells. A case brings the grid
 * and cursor to a known state, calls functions such as print_text() or put_char(), then compares
 * cells, cursor or bytes sent. The calls work on the globals screen and display, so the fixture
 * has to set these up first. Column 81 recurs in the expectations: it stands for a full row whose
 * line end is still pending.
 */
#include "console/screen.hpp"

#include <gtest/gtest.h>

#include <string>

#include "machine/bios.hpp"
#include "runtime/errors.hpp"
#include "tests/unit/console/console_fixture.hpp"

namespace zt {
namespace {

using machine::display;

// A fresh 80x25 screen whose every cell holds a mark, so that blanking shows.
class ScreenTest : public ConsoleTest {
  protected:
    // The marks go in before screen_setup(), which leaves the cells alone. A test that expects
    // blanks therefore has to call clear_screen() itself.
    void SetUp() override {
        ConsoleTest::SetUp();
        for (auto& cell : display.cells)
            cell = {'#', 0x1F};
        screen_setup();
    }

    static std::string full_row(int row) {
        std::string text;
        for (int col = 1; col <= 80; ++col)
            text += static_cast<char>(display.at(row, col).character);
        return text;
    }

    // Takes columns 1 to length. Tests often ask for one column more than the text has, to prove
    // that nothing was written after it.
    static std::string row_start(int row, int length) { return full_row(row).substr(0, length); }

    // Compares the attribute as well as the character, so a space left in another colour does not
    // count as blank.
    static bool row_blank(int row) {
        for (int col = 1; col <= 80; ++col)
            if (!(display.at(row, col) == machine::Cell{0x20, 0x07})) return false;
        return true;
    }

    // Gives each row its own letter, from 'A' in row 1 to 'X' in row 24 and 'Y' in row 25, so that
    // a scroll shows which row went where.
    static void fill_rows_with_numbers() {
        for (int row = 1; row <= 25; ++row)
            for (int col = 1; col <= 80; ++col)
                display.at(row, col) = {static_cast<std::uint8_t>('A' + row - 1), 0x07};
    }

    // The position is held twice, in screen and in display, and both must agree, even at column
    // 81, which has no cell.
    static void expect_cursor(int row, int col) {
        EXPECT_EQ(screen.cursor_row, row);
        EXPECT_EQ(screen.cursor_col, col);
        EXPECT_EQ(display.cursor_row, row);
        EXPECT_EQ(display.cursor_col, col);
    }
};

// 26 characters and 54 spaces make exactly 80, the length that fills a row without wrapping.
const std::string title_row = "Welcome to the Zephyrtone." + std::string(54, ' ');

TEST_F(ScreenTest, ClearScreenBlanksAllRowsAndHomesTheHiddenCursor) {
    screen.cursor_row = 25;
    screen.cursor_col = 40;
    display.cursor_shape = machine::CursorShape::underline;
    clear_screen();
    for (int row = 1; row <= 25; ++row)
        EXPECT_TRUE(row_blank(row)) << "row " << row;
    expect_cursor(1, 1);
    EXPECT_EQ(display.cursor_shape, machine::CursorShape::hidden);
}

TEST_F(ScreenTest, FullRowThenLineEndAdvancesOneRow) {
    clear_screen();
    ASSERT_EQ(title_row.size(), 80u);
    // Fills row 1 and leaves the cursor at column 81. The line end then moves to row 2 and not to
    // row 3, so a full row does not produce an extra blank one.
    print_line(title_row);
    print_line("  v 1.1");
    print_line("");
    print_line("");
    print_line("Press any key to enter the programme.");
    EXPECT_EQ(full_row(1), title_row);
    EXPECT_EQ(row_start(2, 8), "  v 1.1 ");
    EXPECT_TRUE(row_blank(3));
    EXPECT_TRUE(row_blank(4));
    EXPECT_EQ(row_start(5, 38), "Press any key to enter the programme. ");
    expect_cursor(6, 1);
}

TEST_F(ScreenTest, FullRowWaitsForTheNextText) {
    clear_screen();
    print_text(std::string(80, 'x'));
    expect_cursor(1, 81);
    // An empty text needs no room, so it does not trigger the pending line end. Only the next real
    // text moves to row 2.
    print_text("");
    expect_cursor(1, 81);
    print_text("KHz");
    EXPECT_EQ(row_start(2, 4), "KHz ");
    expect_cursor(2, 4);
}

// One text printed on row 1 from start_col, with the place where its first character must land.
struct FitCase {
    int start_col;
    int length;
    int row;  // where the text starts
    int col;
};

// A text that starts past column 1 and needs more than the rest of the row goes to the next row as
// a whole. From column 71 there is room for 80 - 70 = 10 characters, so 10 stay and 11 move.
TEST_F(ScreenTest, FitRuleMovesOnlyTextsThatDoNotFit) {
    const FitCase cases[] = {
        {71, 10, 1, 71},  // exactly the room left
        {71, 11, 2, 1},   // one byte more
        {1, 100, 1, 1},   // from column 1 it wraps instead
        {81, 1, 2, 1},    // a full row has no room
        {40, 0, 1, 40},   // an empty text never ends a line
        {81, 0, 1, 81},
    };
    for (const auto& c : cases) {
        clear_screen();
        place_cursor(1, c.start_col);
        print_text(std::string(static_cast<std::size_t>(c.length), 'y'));
        // Counts cells from the start of the row where the text begins. 100 characters from column
        // 1 give end = 100, so end_row = 1 + 99 / 80 = 2 and end_col = 99 % 80 + 2 = 21. A text
        // that ends in column 80 gives 79 % 80 + 2 = 81, the full row, which is why 1 is taken off
        // before dividing.
        const int end = (c.col - 1) + c.length;
        const int end_row = c.length == 0 ? c.row : c.row + (end - 1) / 80;
        const int end_col = c.length == 0 ? c.col : (end - 1) % 80 + 2;
        if (c.length > 0) {
            EXPECT_EQ(display.at(c.row, c.col).character, 'y');
        }
        // The cell just before the text must still be blank, which proves that the text did not
        // start too early.
        if (c.col > 1 && c.col <= 80) {
            EXPECT_EQ(display.at(c.row, c.col - 1).character, ' ');
        }
        EXPECT_EQ(screen.cursor_row, end_row) << c.start_col << "/" << c.length;
        EXPECT_EQ(screen.cursor_col, end_col) << c.start_col << "/" << c.length;
    }
}

TEST_F(ScreenTest, LongTextWrapsAtTheRightEdge) {
    clear_screen();
    std::string text;
    // Repeating digits make a lost or doubled character at the wrap show up as a shift in row 2.
    for (int k = 0; k < 100; ++k)
        text += static_cast<char>('0' + k % 10);
    print_text(text);
    EXPECT_EQ(full_row(1), text.substr(0, 80));
    EXPECT_EQ(row_start(2, 21), text.substr(80) + " ");
    expect_cursor(2, 21);
}

TEST_F(ScreenTest, LineEndOnTheWindowBottomScrollsRowsOneTo24) {
    fill_rows_with_numbers();
    place_cursor(24, 10);
    new_line();
    // Row r now holds the letter that row r + 1 had, which is 'A' + r: row 1 shows 'B' and row 23
    // shows 'X'.
    for (int row = 1; row <= 23; ++row)
        EXPECT_EQ(full_row(row), std::string(80, static_cast<char>('A' + row))) << row;
    EXPECT_TRUE(row_blank(24));
    EXPECT_EQ(full_row(25), std::string(80, 'Y'));
    expect_cursor(24, 1);
}

// Row 25 lies outside the scrolling window. A line end there scrolls rows 1 to 24 as from row 24
// and brings the cursor back to row 24, while row 25 keeps its text.
TEST_F(ScreenTest, LineEndOnTheLastRowScrollsAndStaysInTheWindow) {
    fill_rows_with_numbers();
    place_cursor(25, 5);
    new_line();
    EXPECT_EQ(full_row(23), std::string(80, 'X'));
    EXPECT_TRUE(row_blank(24));
    EXPECT_EQ(full_row(25), std::string(80, 'Y'));
    expect_cursor(24, 1);
}

TEST_F(ScreenTest, GlyphsAndLineEndsInsideOneText) {
    clear_screen();
    // The length is given because the text contains a zero byte. Carriage return and line feed
    // each end a line, so the pair leaves row 2 blank and 'b' starts row 3. The seven bytes from
    // there on each take one cell, which puts the cursor at column 8.
    print_text(std::string("a\r\nb\x08\xfe\x7f\xff\x00\x1b", 10));
    EXPECT_EQ(row_start(1, 2), "a ");
    EXPECT_TRUE(row_blank(2));
    EXPECT_EQ(row_start(3, 7), std::string("b\x08\xfe\x7f\xff\x00\x1b", 7));
    expect_cursor(3, 8);
}

struct ActionCase {
    const char* name;
    int row, col;  // cursor before
    std::uint8_t byte;
    int want_row, want_col;
};

// Tab stops are eight columns apart: from 75 the next one is 81, and on a full row the tab first
// moves down and then goes to column 9. Moving right or down stops at row 24, moving left or up
// stops at row 1, and row 25 is left by neither "right" at column 80 nor "up".
TEST_F(ScreenTest, ControlBytesMoveTheCursorByTheirTable) {
    const ActionCase cases[] = {
        {"tab from 1", 5, 1, 0x09, 5, 9},
        {"tab from 8", 5, 8, 0x09, 5, 9},
        {"tab from 9", 5, 9, 0x09, 5, 17},
        {"tab from 75", 5, 75, 0x09, 5, 81},
        {"tab on a full row", 5, 81, 0x09, 6, 9},
        {"line feed", 5, 30, 0x0A, 6, 1},
        {"carriage return", 5, 30, 0x0D, 6, 1},
        {"home", 5, 30, 0x0B, 1, 1},
        {"right", 5, 30, 0x1C, 5, 31},
        {"right at W", 5, 80, 0x1C, 6, 1},
        {"right on a full row", 5, 81, 0x1C, 6, 1},
        {"right at W on the bottom row", 24, 80, 0x1C, 24, 80},
        {"right at W on row 25", 25, 80, 0x1C, 25, 80},
        {"left", 5, 30, 0x1D, 5, 29},
        {"left at column 1", 5, 1, 0x1D, 4, 80},
        {"left at column 1 of the top row", 1, 1, 0x1D, 1, 1},
        {"left on a full row", 5, 81, 0x1D, 5, 80},
        {"up", 5, 30, 0x1E, 4, 30},
        {"up on the top row", 1, 30, 0x1E, 1, 30},
        {"up on row 25", 25, 30, 0x1E, 25, 30},
        {"down", 5, 30, 0x1F, 6, 30},
        {"down on the bottom row", 24, 30, 0x1F, 24, 30},
        {"backspace is a glyph", 5, 30, 0x08, 5, 31},
        {"escape is a glyph", 5, 30, 0x1B, 5, 31},
        {"bell", 5, 30, 0x07, 5, 30},
    };
    for (const auto& c : cases) {
        clear_screen();
        place_cursor(c.row, c.col);
        put_char(c.byte);
        EXPECT_EQ(screen.cursor_row, c.want_row) << c.name;
        EXPECT_EQ(screen.cursor_col, c.want_col) << c.name;
    }
}

TEST_F(ScreenTest, TabWritesSpacesAsGlyphs) {
    clear_screen();
    print_text("abc");
    // Puts a mark in the tab's path, since a tab that only moved the cursor would leave it
    // standing. From column 4 the next stop is 9.
    display.at(1, 4) = {'#', 0x1F};
    put_char(0x09);
    EXPECT_EQ(display.at(1, 4), (machine::Cell{0x20, 0x07}));
    expect_cursor(1, 9);
}

// Unlike a scroll, a form feed also blanks row 25.
TEST_F(ScreenTest, FormFeedBlanksTheWholeScreen) {
    fill_rows_with_numbers();
    place_cursor(10, 10);
    put_char(0x0C);
    for (int row = 1; row <= 25; ++row)
        EXPECT_TRUE(row_blank(row)) << row;
    expect_cursor(1, 1);
}

// Called directly, the scroll moves the text but leaves the cursor where it was, here at row 3,
// column 3.
TEST_F(ScreenTest, ScrollWindowLeavesRow25) {
    fill_rows_with_numbers();
    place_cursor(3, 3);
    scroll_window();
    EXPECT_EQ(full_row(1), std::string(80, 'B'));
    EXPECT_EQ(full_row(23), std::string(80, 'X'));
    EXPECT_TRUE(row_blank(24));
    EXPECT_EQ(full_row(25), std::string(80, 'Y'));
    expect_cursor(3, 3);
}

TEST_F(ScreenTest, SetTextModeZeroChangesNothing) {
    clear_screen();
    // A full row is the most delicate state to preserve: mode 0 must neither clear the cells nor
    // resolve the pending line end at column 81.
    print_text(std::string(80, 'z'));
    const auto before = display;
    set_text_mode(0);
    EXPECT_EQ(display.cells, before.cells);
    expect_cursor(1, 81);
}

TEST_F(ScreenTest, SetTextModeOtherThanZeroRaisesIllegalFunctionCall) {
    for (const int mode : {1, 2, 7, -1, 32767}) {
        const auto error = error_trap([&] { set_text_mode(mode); });
        EXPECT_EQ(error, std::optional<std::uint16_t>(5)) << mode;
    }
}

TEST_F(ScreenTest, FirstOperationCarriesOutTheScheduledScroll) {
    fill_rows_with_numbers();
    // A cursor found on row 25 is taken over as row 24, but the scroll this calls for waits. Row 1
    // still shows 'A' after the setup, and only put_char() scrolls it away before writing '!'.
    display.cursor_row = 25;
    display.cursor_col = 7;
    screen_setup();
    EXPECT_EQ(screen.cursor_row, 24);
    EXPECT_EQ(screen.cursor_col, 7);
    EXPECT_EQ(full_row(1), std::string(80, 'A'));
    put_char('!');
    EXPECT_EQ(full_row(1), std::string(80, 'B'));
    EXPECT_EQ(display.at(24, 7).character, '!');
    EXPECT_EQ(full_row(25), std::string(80, 'Y'));
}

TEST_F(ScreenTest, BellRingsWithoutMovingTheCursor) {
    clear_screen();
    print_text("ab");
    put_char(0x07);
    EXPECT_EQ(bells(), 1);
    EXPECT_EQ(display.at(1, 3).character, ' ');
    expect_cursor(1, 3);
}

// Repeats the screen setup after redirect_output(), so that the setup finds the output redirected.
// The copy of the display is taken last, after clear_screen(), so later differences come from the
// test itself.
class RedirectedOutputTest : public ScreenTest {
  protected:
    void SetUp() override {
        ScreenTest::SetUp();
        redirect_output();
        screen_setup();
        clear_screen();
        screen_before = display;
    }
    void expect_display_untouched() { EXPECT_EQ(display.cells, screen_before.cells); }
    machine::Display screen_before;
};

TEST_F(RedirectedOutputTest, SetupSeesTheRedirection) {
    EXPECT_TRUE(screen.stdout_redirected);
    EXPECT_FALSE(screen.stdin_redirected);
}

TEST_F(RedirectedOutputTest, LineEndsBecomeCarriageReturnLineFeed) {
    print_line("abc");
    // Here too carriage return and line feed each become a full pair, so this text ends two lines.
    // The cursor stays at 1, 1, where clear_screen() left it.
    print_text(std::string("1\n2\r3", 5));
    print_line("");
    EXPECT_EQ(output.output(), "abc\r\n1\r\n2\r\n3\r\n");
    expect_display_untouched();
    expect_cursor(1, 1);
}

TEST_F(RedirectedOutputTest, ControlBytesGoOutUnchanged) {
    // The bell byte is in the list: redirected, it is written like the others and does not ring.
    // Carriage return and line feed are left out, as they are translated.
    print_text(std::string("\x01\x07\x08\x09\x0b\x0c\x1b\x1c\x1f\x00\xfe\xff", 12));
    EXPECT_EQ(output.output(), std::string("\x01\x07\x08\x09\x0b\x0c\x1b\x1c\x1f\x00\xfe\xff", 12));
    EXPECT_EQ(bells(), 0);
    expect_display_untouched();
}

struct OutputColumnCase {
    const char* name;
    std::string text;
    int output_col;
};

// Only ordinary characters advance the column: "ab", a tab and "c" count three and give 4. The
// vertical tab case is split into two literals because "\x0bde" would be read as one long hex
// escape.
TEST_F(RedirectedOutputTest, OutputColumnCountsWhatWasWritten) {
    const OutputColumnCase cases[] = {
        {"plain", "abcde", 6},
        {"tab counts nothing", "ab\tc", 4},
        {"vertical tab goes back to 1",
         "abc\x0b"
         "de",
         3},
        {"form feed goes back to 1", "abc\x0c", 1},
        {"line feed goes back to 1", "abc\nd", 2},
        {"no wrap at W", std::string(100, 'x'), 101},
    };
    for (const auto& c : cases) {
        // The column carries over from one print to the next, so each case has to start from 1.
        screen.output_col = 1;
        print_text(c.text);
        EXPECT_EQ(screen.output_col, c.output_col) << c.name;
    }
}

TEST_F(RedirectedOutputTest, FitRuleWorksOnTheOutputColumn) {
    // 70 characters put the column at 71, and ten more fit exactly. The column is then 81, so "z"
    // needs a line end first.
    print_text(std::string(70, 'a'));
    print_text("0123456789");
    EXPECT_EQ(output.take_output(), std::string(70, 'a') + "0123456789");
    print_text("z");
    EXPECT_EQ(output.take_output(), "\r\nz");
    screen.output_col = 1;
    print_text(std::string(85, 'b'));
    EXPECT_EQ(output.take_output(), std::string(85, 'b'));
    // 85 characters from column 1 go out unbroken and leave the column at 86. That is past the
    // limit, so even an empty text brings the line end, whereas at exactly 81 it sends nothing.
    print_text("");
    EXPECT_EQ(output.take_output(), "\r\n");
    screen.output_col = 81;
    print_text("");
    EXPECT_EQ(output.take_output(), "");
    expect_display_untouched();
}

TEST_F(RedirectedOutputTest, ClearingStillActsOnTheDisplay) {
    for (auto& cell : display.cells)
        cell = {'#', 0x1F};
    // Clearing is no output: the grid goes blank, and not a byte reaches the redirected stream.
    clear_screen();
    for (int row = 1; row <= 25; ++row)
        EXPECT_TRUE(row_blank(row)) << row;
    EXPECT_EQ(output.output(), "");
}

}  // namespace
}  // namespace zt
