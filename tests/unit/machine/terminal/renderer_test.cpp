/*
 * Checks the byte stream that render() and end_position() send to a terminal, either by comparing
 * it literally or by playing it into ScreenModel, a small in-memory terminal that fails the test
 * on output it does not expect. Tests build a Display, get the bytes for a change from one grid to
 * the next through render_bytes, apply them to the model and compare its cells, attributes and
 * cursor with the grid. The model keeps its state between calls to apply, so a test of successive
 * draws has to feed the same model in the order the bytes were made. Where the terminal differs in
 * size from the 80x25 grid, view_for gives the part of the grid and the notice row the bytes are
 * checked against.
 */
#include "machine/terminal/renderer.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <random>
#include <string>
#include <vector>

namespace zt::machine {
namespace {

// A small terminal that applies what the renderer sends and objects to anything a real one
// would do unasked: a raw control byte, a wrap past the last column, an unknown sequence.
class ScreenModel {
  public:
    // Characters start blank but attributes start empty, so a cell the renderer skipped on a first
    // draw still fails the comparison with "0;37;40" even where the grid is blank.
    explicit ScreenModel(TerminalSize size)
        : size_(size),
          cells_(size.rows, std::vector<std::string>(size.columns, " ")),
          attributes_(size.rows, std::vector<std::string>(size.columns, "")) {}

    // Splits the bytes into escape sequences and glyphs. State carries over from one call to the
    // next, but a sequence has to be complete within one call: its unfinished start is reported as
    // a failure, not kept.
    void apply(const std::string& bytes) {
        std::size_t i = 0;
        while (i < bytes.size()) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            if (b == 0x1B) {
                i = sequence(bytes, i);
            } else if (b < 0x20 || b == 0x7F) {
                ADD_FAILURE() << "raw control byte " << int(b) << " at " << i;
                ++i;
            } else {
                // The lead byte of a UTF-8 character gives its length: 0x41 is one byte, 0xC3
                // starts two, 0xE2 starts three. The whole character then fills one cell, whatever
                // its number of bytes.
                std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
                glyph(bytes.substr(i, length));
                i += length;
            }
        }
    }

    // Rows and columns count from 1, as in the terminal's position sequence and in Display, so the
    // vectors are indexed one lower.
    const std::string& at(int r, int c) const { return cells_[r - 1][c - 1]; }
    const std::string& attribute_at(int r, int c) const { return attributes_[r - 1][c - 1]; }
    int row = 1, col = 1;
    bool cursor_visible = true;
    std::string cursor_style = "0";

  private:
    void glyph(const std::string& text) {
        // A glyph in the last column leaves the cursor there with the wrap still to come; it is
        // the next glyph that would go to a new row. Filling column 80 is therefore allowed, and
        // writing once more without a new position is the failure.
        if (pending_wrap_ || col > size_.columns) {
            ADD_FAILURE() << "the terminal would wrap at row " << row;
            return;
        }
        cells_[row - 1][col - 1] = text;
        attributes_[row - 1][col - 1] = sgr_;
        if (col == size_.columns) {
            pending_wrap_ = true;
        } else {
            ++col;
        }
    }

    // Reads the sequence whose escape byte is at `i` and returns the index after it. On an escape
    // not followed by '[' it steps over that one byte, so apply() moves forward after a failure
    // too.
    std::size_t sequence(const std::string& bytes, std::size_t i) {
        if (i + 1 >= bytes.size() || bytes[i + 1] != '[') {
            ADD_FAILURE() << "unexpected escape at " << i;
            return i + 1;
        }
        std::size_t j = i + 2;
        std::string params;
        // The space is gathered with the digits because the cursor shape sequence has one before
        // its final 'q'; the branch for 'q' tests for it and takes it off again.
        while (j < bytes.size() && ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';' ||
                                    bytes[j] == '?' || bytes[j] == ' ')) {
            params += bytes[j++];
        }
        if (j >= bytes.size()) {
            ADD_FAILURE() << "unfinished sequence";
            return j;
        }
        const char final = bytes[j];
        if (final == 'H') {
            // Both numbers have to be written out, as in "7;9": std::stoi throws on an empty
            // string, so the short form without parameters would end the test with an exception.
            const auto semicolon = params.find(';');
            row = std::stoi(params.substr(0, semicolon));
            col = std::stoi(params.substr(semicolon + 1));
            EXPECT_TRUE(row >= 1 && row <= size_.rows && col >= 1 && col <= size_.columns)
                << "position outside the terminal: " << params;
            // A new position cancels the pending wrap, which is what lets the renderer go on after
            // filling the last column.
            pending_wrap_ = false;
        } else if (final == 'J' && params == "2") {
            // Clearing leaves the cursor where it is and gives the blanks the attributes in force,
            // as terminals with background colour erase do. This lets a test tell in which colours
            // the screen was cleared.
            for (auto& line : cells_)
                std::fill(line.begin(), line.end(), " ");
            for (auto& line : attributes_)
                std::fill(line.begin(), line.end(), sgr_);
        } else if (final == 'm') {
            // The parameters replace the earlier ones as a whole instead of adding to them. That
            // suits sequences beginning with 0, which reset everything first, and lets attributes
            // be compared as plain text.
            sgr_ = params;
        } else if (final == 'l' && params == "?25") {
            cursor_visible = false;
        } else if (final == 'h' && params == "?25") {
            cursor_visible = true;
        } else if (final == 'K' && params == "2") {
            std::fill(cells_[row - 1].begin(), cells_[row - 1].end(), " ");
        } else if (final == 'q' && !params.empty() && params.back() == ' ') {
            // For "3 q" the parameters are "3 " and the style kept is "3".
            cursor_style = params.substr(0, params.size() - 1);
        } else {
            // The Linux console's shape sequence, ending in 'c', would land here too; the test of
            // the cursor shapes compares bytes and does not use the model.
            ADD_FAILURE() << "unknown sequence " << params << final;
        }
        return j + 1;
    }

    TerminalSize size_;
    std::vector<std::vector<std::string>> cells_;
    std::vector<std::vector<std::string>> attributes_;
    // Parameters of the last 'm' sequence, copied into each cell written and into cells cleared by
    // 'J'.
    std::string sgr_ = "0";
    bool pending_wrap_ = false;
};

const GlyphTable& utf8() {
    // Built at the first call and shared by the tests, so expected glyphs come from the same table
    // the renderer is given.
    static const GlyphTable table = utf8_glyphs();
    return table;
}

// A null `previous` asks for a full draw; otherwise the bytes lead from that grid to `current`.
// The string starts empty, so it holds what this one call sent and can be compared exactly.
std::string render_bytes(const Display* previous, const Display& current, TerminalSize size = {}) {
    std::string out;
    render(previous, current, size, utf8(), out);
    return out;
}

// Needs a terminal that shows the full grid from its first row and column. A failed ASSERT here
// returns from this helper, not from the test that called it, so a loop around it goes on.
void expect_screen_shows(const ScreenModel& screen, const Display& display) {
    for (int row = 1; row <= text_rows; ++row) {
        for (int col = 1; col <= text_columns; ++col) {
            const Cell cell = display.at(row, col);
            ASSERT_EQ(screen.at(row, col), utf8().bytes[cell.character])
                << "row " << row << " col " << col;
            ASSERT_EQ(screen.attribute_at(row, col), "0;37;40") << "row " << row << " col " << col;
        }
    }
    EXPECT_EQ(screen.row, display.cursor_row);
    // Column 81 is the grid's state after a full row. A terminal of 80 columns has no such place,
    // so its cursor is expected in column 80.
    EXPECT_EQ(screen.col, std::min(display.cursor_col, text_columns));
}

TEST(RendererTest, FirstDrawShowsTheWholeGridAndHidesTheCursor) {
    Display display;
    display.at(1, 1).character = 'A';
    // A glyph in the very last cell shows that the renderer can fill the corner without making the
    // terminal wrap.
    display.at(25, 80).character = 0xFE;
    display.cursor_row = 3;
    display.cursor_col = 81;  // a full row: the cursor shows in column 80
    ScreenModel screen({80, 25});
    screen.apply(render_bytes(nullptr, display));
    expect_screen_shows(screen, display);
    EXPECT_FALSE(screen.cursor_visible);
    EXPECT_EQ(screen.at(25, 80), "\u25A0");
}

TEST(RendererTest, SendsExactlyTheChangeAndNothingWhenUnchanged) {
    Display before;
    Display after = before;
    EXPECT_EQ(render_bytes(&before, after), "");

    after.at(2, 5).character = 'x';
    after.cursor_row = 2;
    after.cursor_col = 6;
    // No position follows the 'x': written in column 5, it leaves the cursor in column 6, where
    // the grid wants it.
    EXPECT_EQ(render_bytes(&before, after), "\x1b[2;5H\x1b[0;37;40mx");

    // A cursor move alone is a position; the hidden cursor still goes where the grid's is.
    Display moved = before;
    moved.cursor_row = 7;
    moved.cursor_col = 9;
    EXPECT_EQ(render_bytes(&before, moved), "\x1b[7;9H");
}

TEST(RendererTest, ShortGapsAreRewrittenLongOnesSkipped) {
    Display before;
    Display after = before;
    after.at(1, 1).character = 'a';
    after.at(1, 3).character = 'b';   // one unchanged cell between: rewritten
    after.at(1, 40).character = 'c';  // far away: positioned
    // After 'a' the cursor is in column 2, and one blank brings it to column 3 with fewer bytes
    // than a position. Columns 4 to 39 are skipped by a position instead. The attributes are sent
    // once, and the last position returns to the grid's cursor at 1;1.
    EXPECT_EQ(render_bytes(&before, after), "\x1b[1;1H\x1b[0;37;40ma b\x1b[1;40Hc\x1b[1;1H");
}

TEST(RendererTest, RandomChangesAlwaysLeaveTheTerminalShowingTheGrid) {
    // The fixed seed makes a failing step come back in the next run.
    std::mt19937 random(42);
    Display shown;
    ScreenModel screen({80, 25});
    screen.apply(render_bytes(nullptr, shown));
    for (int step = 0; step < 200; ++step) {
        Display next = shown;
        const int changes = static_cast<int>(random() % 60);
        for (int i = 0; i < changes; ++i) {
            Cell& cell = next.cells[random() % next.cells.size()];
            // The whole byte range is used, so codes that are control characters to a terminal
            // turn up among the changes as well.
            cell.character = static_cast<std::uint8_t>(random() % 256);
        }
        next.cursor_row = static_cast<int>(random() % 25) + 1;
        // Gives 1 to 81, so the column past a full row is covered too.
        next.cursor_col = static_cast<int>(random() % 81) + 1;
        // The same model takes the changes of every step. A cell one update forgot stays wrong on
        // it and is found by the comparison of the full grid, even if a later step does not touch
        // that cell.
        screen.apply(render_bytes(&shown, next));
        expect_screen_shows(screen, next);
        shown = next;
    }
}

TEST(RendererTest, EveryByteShowsItsGlyphAndNoControlByteGoesOut) {
    Display display;
    for (int byte = 0; byte < 256; ++byte) {
        // Lays the codes out 80 to a row: 0x7F is 127, so it goes to row 2, column 48, and 0xFE is
        // 254, so row 4, column 15.
        display.at(1 + byte / 80, 1 + byte % 80).character = static_cast<std::uint8_t>(byte);
    }
    const std::string bytes = render_bytes(nullptr, display);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // An escape may appear because sequences start with it. Whether each one really starts a
        // known sequence is checked when the model applies the bytes below.
        ASSERT_TRUE(b >= 0x20 || b == 0x1B) << "byte " << int(b) << " at " << i;
    }
    ScreenModel screen({80, 25});
    screen.apply(bytes);
    struct Glyph {
        int byte;
        const char* shown;
    };
    const Glyph glyphs[] = {
        {0x00, " "},      {0x01, "\u263A"}, {0x07, "\u2022"}, {0x0A, "\u25D9"}, {0x0D, "\u266A"},
        {0x1B, "\u2190"}, {0x20, " "},      {0x41, "A"},      {0x7F, "\u2302"}, {0x82, "\u00E9"},
        {0xB3, "\u2502"}, {0xDB, "\u2588"}, {0xE1, "\u00DF"}, {0xFE, "\u25A0"}, {0xFF, " "},
    };
    for (const Glyph& glyph : glyphs) {
        EXPECT_EQ(screen.at(1 + glyph.byte / 80, 1 + glyph.byte % 80), glyph.shown)
            << "byte " << glyph.byte;
    }
}

TEST(RendererTest, EachKindsCursorShapesAndTheirEnd) {
    // The line editor's overwrite and insert shapes, then hidden again, on each way of setting
    // a shape: DECSCUSR (any terminal not named), the Linux console's own CSI ? n c, and
    // mlterm's blocks, whose underline would take a colour it does not show.
    struct Case {
        const char* term;
        const char* underline;   // shown at column 3 from hidden
        const char* half_block;  // from the underline
    };
    const Case cases[] = {
        {nullptr, "\x1b[1;3H\x1b[3 q\x1b[?25h", "\x1b[1 q"},
        {"linux", "\x1b[1;3H\x1b[?2c\x1b[?25h", "\x1b[?4c"},
        {"mlterm", "\x1b[1;3H\x1b[1 q\x1b[?25h", "\x1b[2 q"},
    };
    Display hidden;
    Display underline = hidden;
    underline.cursor_shape = CursorShape::underline;
    underline.cursor_col = 3;
    // Made from the underline display, so the cursor's place is equal in both and the step between
    // them consists of the shape alone.
    Display block = underline;
    block.cursor_shape = CursorShape::half_block;
    for (const Case& c : cases) {
        const TerminalKind& kind = terminal_kind(c.term);
        // Calls render() directly because render_bytes has no parameter for the terminal's kind.
        const auto bytes = [&kind](const Display& before, const Display& after) {
            std::string out;
            render(&before, after, {80, 25}, utf8(), out, kind);
            return out;
        };
        const char* name = c.term != nullptr ? c.term : "unset";
        // Position and shape come before the cursor is shown, so it does not appear for a moment
        // at the old place or in the old shape.
        EXPECT_EQ(bytes(hidden, underline), c.underline) << name;
        EXPECT_EQ(bytes(underline, block), c.half_block) << name;
        // Hiding is the same for the three kinds: the shape is left as it was, and the position
        // goes back to column 1, where the hidden display has its cursor.
        EXPECT_EQ(bytes(block, hidden), "\x1b[?25l\x1b[1;1H") << name;
    }
}

// A display with text in rows `first_row`..`last_row`, columns 1..`last_col`, and the cursor.
Display text_block(int first_row, int last_row, int last_col, int cursor_row, int cursor_col) {
    Display display;
    // Neighbouring rows get different letters, row 1 'b' and row 25 'z', so a view that is off by
    // one row shows up in its first column.
    for (int row = first_row; row <= last_row; ++row) {
        for (int col = 1; col <= last_col; ++col)
            display.at(row, col).character = static_cast<std::uint8_t>('a' + row % 26);
    }
    display.cursor_row = cursor_row;
    display.cursor_col = cursor_col;
    return display;
}

TEST(RendererTest, TheViewKeepsTheCursorsRowAndGivesUpARowOnlyForHiddenText) {
    struct Case {
        const char* what;
        TerminalSize size;
        Display display;
        // Written as top, rows, columns, notice_row and terminal_rows; the sixth number is the
        // terminal's width and is not compared below. A notice_row of 0 means no notice.
        View view;
    };
    // The top follows from the cursor's row and the rows left. With 20 rows and no notice, a
    // cursor on row 22 gives 22 - 20 + 1 = 3; rows 1 and 2 are blank, so nothing is lost. With
    // text hidden the notice takes one row, and a cursor on row 24 gives 24 - 19 + 1 = 6.
    const Case cases[] = {
        {"80x24, row 25 blank: no notice, the prompt on row 24 shown",
         {80, 24},
         text_block(1, 24, 80, 24, 36),
         {1, 24, 80, 0, 24, 80}},
        {"80x24, text on row 25: the notice takes row 24",
         {80, 24},
         text_block(1, 25, 10, 3, 1),
         {1, 23, 80, 24, 24, 80}},
        {"80x24, text on row 25 and the cursor on row 24: the view scrolls",
         {80, 24},
         text_block(24, 25, 10, 24, 5),
         {2, 23, 80, 24, 24, 80}},
        {"60x20, text within 60 columns and 20 rows: nothing hidden",
         {60, 20},
         text_block(1, 20, 60, 20, 61),
         {1, 20, 60, 0, 20, 60}},
        {"60x20, blank rows below the cursor scroll away unseen",
         {60, 20},
         text_block(5, 22, 60, 22, 1),
         {3, 20, 60, 0, 20, 60}},
        {"60x20, a text row wider than the terminal",
         {60, 20},
         text_block(1, 1, 80, 2, 1),
         {1, 19, 60, 20, 20, 60}},
        {"60x20, the cursor far down with text above the view",
         {60, 20},
         text_block(1, 24, 30, 24, 1),
         {6, 19, 60, 20, 20, 60}},
        {"40x30: every row fits, the notice goes below the grid",
         {40, 30},
         text_block(1, 1, 80, 1, 1),
         {1, 25, 40, 26, 30, 40}},
        {"1x1: only the notice", {1, 1}, text_block(1, 1, 2, 1, 1), {1, 0, 1, 1, 1, 1}},
        {"larger than the grid", {100, 40}, text_block(1, 25, 80, 1, 1), {1, 25, 80, 0, 40, 100}},
    };
    for (const Case& c : cases) {
        const View view = view_for(c.display, c.size);
        EXPECT_EQ(view.top, c.view.top) << c.what;
        EXPECT_EQ(view.rows, c.view.rows) << c.what;
        EXPECT_EQ(view.columns, c.view.columns) << c.what;
        EXPECT_EQ(view.notice_row, c.view.notice_row) << c.what;
        EXPECT_EQ(view.terminal_rows, c.view.terminal_rows) << c.what;

        // What the terminal then shows: the view's rows from its top, the cursor on its row.
        ScreenModel screen(c.size);
        screen.apply(render_bytes(nullptr, c.display, c.size));
        for (int shown = 1; shown <= view.rows; ++shown) {
            // Terminal row 1 shows grid row `top`: with a top of 6, terminal row 19 is grid row
            // 24. Column 1 is enough, as its letter tells the rows apart.
            const Cell cell = c.display.at(view.top + shown - 1, 1);
            EXPECT_EQ(screen.at(shown, 1), utf8().bytes[cell.character]) << c.what << shown;
        }
        // In the 1x1 case the notice takes the sole row, so there is no grid row for the cursor to
        // be on.
        if (view.rows > 0) {
            EXPECT_EQ(screen.row, c.display.cursor_row - view.top + 1) << c.what;
        }
        if (view.notice_row != 0) {
            // The notice's long forms begin "This program", the short one "needs".
            EXPECT_EQ(screen.at(view.notice_row, 1), c.size.columns >= 44 ? "T" : "n") << c.what;
        }
    }
}

// The terminal's row `row` as text, trailing blanks left out.
std::string shown_row(const ScreenModel& screen, int row, int columns) {
    std::string text;
    for (int col = 1; col <= columns; ++col)
        text += screen.at(row, col);
    // For a row of blanks find_last_not_of returns npos, and npos + 1 wraps to 0, which gives an
    // empty string.
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// A terminal smaller than the grid in either way: the grid's rows that fit, the notice in
// the longest form that fits on its row, and nothing drawn outside the terminal, then or at a
// later change (the model fails on any position or glyph outside it).
TEST(RendererTest, TheNoticeIsShortenedToFitTheTerminal) {
    struct Case {
        TerminalSize size;
        const char* notice;
    };
    // The sizes sit on both sides of each limit. The longest form has 58 characters for a
    // two-digit size and just fits 58 columns; at 57 the next one is used, which has 44. Below 44
    // columns comes the short form, cut at the terminal's edge when even that is too long: 12
    // columns keep "needs 80x25:".
    const Case cases[] = {
        {{79, 25}, "This program wants a terminal of 80x25; this one is 79x25."},
        {{80, 24}, "This program wants a terminal of 80x25; this one is 80x24."},
        {{60, 20}, "This program wants a terminal of 80x25; this one is 60x20."},
        {{58, 20}, "This program wants a terminal of 80x25; this one is 58x20."},
        {{57, 20}, "This program wants 80x25; this one is 57x20."},
        {{44, 12}, "This program wants 80x25; this one is 44x12."},
        {{43, 12}, "needs 80x25: 43x12"},
        {{40, 12}, "needs 80x25: 40x12"},
        {{40, 30}, "needs 80x25: 40x30"},
        {{20, 100}, "needs 80x25: 20x100"},
        {{20, 5}, "needs 80x25: 20x5"},
        {{12, 5}, "needs 80x25:"},
        {{1, 1}, "n"},
    };
    // With text in every cell, any terminal smaller than the grid hides some of it, so each case
    // must have a notice.
    Display display;
    for (Cell& cell : display.cells)
        cell.character = 'z';
    display.cursor_shape = CursorShape::underline;
    Display next = display;
    for (Cell& cell : next.cells)
        cell.character = 'y';
    // The shown cursor goes from the first cell to the last, so the second draw has to move the
    // view, across as well as down where both are too small.
    next.cursor_row = 25;
    next.cursor_col = 80;
    for (const Case& c : cases) {
        ScreenModel screen(c.size);
        screen.apply(render_bytes(nullptr, display, c.size));
        const View view = view_for(display, c.size);
        // Fatal, because row 0 would index the model before its first row.
        ASSERT_NE(view.notice_row, 0) << c.notice;
        EXPECT_EQ(shown_row(screen, view.notice_row, c.size.columns), c.notice);
        if (view.notice_row > 1) {
            EXPECT_EQ(screen.at(view.notice_row - 1, 1), "z") << c.notice;
        }
        screen.apply(render_bytes(&display, next, c.size));
        if (view.notice_row > 1) {
            EXPECT_EQ(screen.at(1, 1), "y") << c.notice;
        }
    }
}

TEST(RendererTest, TheViewFollowsAShownCursorAcrossColumns) {
    // The generator's prompt at 40 columns: "? " and the digits typed, the cursor after them.
    const TerminalSize size{40, 12};
    Display display;
    // "? " and 43 digits fill columns 1 to 45, so the cursor after them stands in column 46.
    const std::string typed = "? 1234567890123456789012345678901234567890123";
    for (std::size_t i = 0; i < typed.size(); ++i)
        display.at(1, static_cast<int>(i) + 1).character = static_cast<std::uint8_t>(typed[i]);
    struct Case {
        const char* what;
        int cursor_col;
        CursorShape shape;
        int left;          // the grid column on the terminal's first
        const char* row;   // what the terminal's first row then shows
        int terminal_col;  // where its cursor is
    };
    // A followed cursor past the edge lands on the terminal's last column, so the left column is
    // cursor - 40 + 1: 46 gives 7, 42 gives 3 and 80 gives 41. From column 41 just the last five
    // digits remain.
    const Case cases[] = {
        {"a cursor inside the first 40 columns: from column 1", 40, CursorShape::underline, 1,
         "? 12345678901234567890123456789012345678", 40},
        {"typed past the edge: the view ends at the cursor", 46, CursorShape::underline, 7,
         "567890123456789012345678901234567890123", 40},
        {"the insert shape too", 42, CursorShape::half_block, 3,
         "12345678901234567890123456789012345678901", 40},
        {"back at Home: from column 1 again", 3, CursorShape::underline, 1,
         "? 12345678901234567890123456789012345678", 3},
        {"a hidden cursor is not followed", 46, CursorShape::hidden, 1,
         "? 12345678901234567890123456789012345678", 40},
        {"at the last grid column", 80, CursorShape::underline, 41, "90123", 40},
    };
    for (const Case& c : cases) {
        // The display is shared by the cases, so row, column and shape are set anew for each.
        display.cursor_row = 1;
        display.cursor_col = c.cursor_col;
        display.cursor_shape = c.shape;
        const View view = view_for(display, size);
        EXPECT_EQ(view.left, c.left) << c.what;
        ScreenModel screen(size);
        screen.apply(render_bytes(nullptr, display, size));
        // The expected text is cut to the terminal's 40 columns; the one for the insert shape is
        // 41 characters long.
        EXPECT_EQ(shown_row(screen, 1, size.columns), std::string(c.row).substr(0, 40)) << c.what;
        EXPECT_EQ(screen.col, c.terminal_col) << c.what;
        EXPECT_EQ(screen.cursor_visible, c.shape != CursorShape::hidden) << c.what;
    }

    // Typed one character further: the view moves by one column and the whole terminal is
    // drawn again, the cursor still on its last column.
    Display before = display;
    before.cursor_col = 40;
    before.cursor_shape = CursorShape::underline;
    Display after = before;
    after.cursor_col = 41;
    ScreenModel screen(size);
    screen.apply(render_bytes(nullptr, before, size));
    screen.apply(render_bytes(&before, after, size));
    // The left column is now 2, the blank after the question mark, so the row begins with a space
    // and ends with the 39th digit.
    EXPECT_EQ(shown_row(screen, 1, size.columns), " 123456789012345678901234567890123456789");
    EXPECT_EQ(screen.col, 40);
}

TEST(RendererTest, AChangeOfViewDrawsEverythingAgain) {
    const TerminalSize size{80, 24};
    // Row 25 is blank here, so the 24 rows show the text without a notice; the 'x' below is what
    // brings the notice to row 24.
    Display before = text_block(1, 3, 10, 4, 1);
    Display after = before;
    // Typing the 25th row's text in would need the notice: the view changes, all is redrawn.
    after.at(25, 1).character = 'x';
    ScreenModel screen(size);
    screen.apply(render_bytes(nullptr, before, size));
    const std::string bytes = render_bytes(&before, after, size);
    EXPECT_NE(bytes.find("\x1b[2J"), std::string::npos);
    screen.apply(bytes);
    EXPECT_EQ(screen.at(24, 1), "T");
    // And a change inside the same view is only the change.
    Display moved = after;
    moved.at(2, 2).character = 'q';
    // Both displays need the notice and have the same cursor, so the view is equal and no clearing
    // is sent. The final position takes the cursor back from behind the 'q' to row 4.
    EXPECT_EQ(render_bytes(&after, moved, size), "\x1b[2;2H\x1b[0;37;40mq\x1b[4;1H");
}

TEST(RendererTest, TheEndGoesBelowTheLastOutputShown) {
    struct Case {
        const char* what;
        TerminalSize size;
        Display display;
        std::string bytes;
    };
    // Rows are the terminal's, not the grid's. In the scrolled case the view starts at grid row 6,
    // so output on row 24 ends on terminal row 19 and the end goes to row 20, where the notice was
    // just cleared. In the 80x24 case no row is left below the output, so a line feed on the last
    // one makes room.
    const Case cases[] = {
        {"the cursor on the row after the output stays",
         {80, 25},
         text_block(1, 6, 3, 7, 1),
         "\x1b[7;1H"},
        {"a cursor behind output: the next row", {80, 25}, text_block(1, 6, 3, 6, 4), "\x1b[7;1H"},
        {"a cursor above later output: below that output",
         {80, 25},
         text_block(1, 9, 3, 1, 1),
         "\x1b[10;1H"},
        {"60x20 with the notice: cleared, then below the view's last output",
         {60, 20},
         text_block(1, 3, 80, 4, 1),
         "\x1b[20;1H\x1b[2K\x1b[4;1H"},
        {"60x20 scrolled, output down to the notice row",
         {60, 20},
         text_block(1, 24, 80, 24, 9),
         "\x1b[20;1H\x1b[2K\x1b[20;1H"},
        {"80x24 with output on its last row: a line feed there scrolls",
         {80, 24},
         text_block(1, 24, 5, 24, 6),
         "\x1b[24;1H\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(end_position(c.display, view_for(c.display, c.size)), c.bytes) << c.what;
    }
}

TEST(RendererTest, LargerTerminalIsBlankedAroundTheGrid) {
    const TerminalSize size{100, 40};
    ScreenModel screen(size);
    Display display;
    display.at(25, 80).character = '#';
    const std::string bytes = render_bytes(nullptr, display, size);
    // The attributes are reset before the clearing, since the blanks take the colours in force at
    // that moment.
    EXPECT_NE(bytes.find("\x1b[0m\x1b[2J"), std::string::npos);
    screen.apply(bytes);
    EXPECT_EQ(screen.at(25, 80), "#");
    EXPECT_EQ(screen.attribute_at(30, 90), "0");  // blanked in the terminal's own colours
}

TEST(RendererTest, LocaleWithoutTheGlyphsShowsAsciiAndPlaceholders) {
    const char* previous = std::setlocale(LC_CTYPE, nullptr);
    // Copied because the string setlocale returns may be overwritten by the calls that follow.
    const std::string saved = previous != nullptr ? previous : "C";
    std::setlocale(LC_CTYPE, "C");
    const GlyphTable table = locale_glyphs();
    // Put back before the first check, so a failing ASSERT below cannot leave the "C" locale to
    // later tests.
    std::setlocale(LC_CTYPE, saved.c_str());
    EXPECT_EQ(table.bytes['A'], "A");
    EXPECT_EQ(table.bytes[' '], " ");
    EXPECT_EQ(table.bytes[0x00], " ");
    // A code with a visible glyph that the locale cannot show becomes '?', while 0x00 above stays
    // a blank because its glyph is one.
    EXPECT_EQ(table.bytes[0x01], "?");
    EXPECT_EQ(table.bytes[0xFE], "?");
    for (const std::string& glyph : table.bytes) {
        // One printable ASCII byte per entry keeps a cell one column wide and lets no control byte
        // reach the terminal.
        ASSERT_EQ(glyph.size(), 1u);
        ASSERT_GE(static_cast<unsigned char>(glyph[0]), 0x20);
        ASSERT_LT(static_cast<unsigned char>(glyph[0]), 0x7F);
    }
}

}  // namespace
}  // namespace zt::machine
