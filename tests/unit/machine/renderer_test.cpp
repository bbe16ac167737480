/*
 * Checks the renderer's output in two ways: byte for byte where the shortest form matters, and by
 * playing it into a model terminal where the resulting screen matters. render_bytes turns a
 * previous and a current Display into bytes, with null for a first draw. ScreenModel applies them
 * to its cells, attributes and cursor, and keeps that state between calls, so a series of updates
 * must be played in order from a first draw. expect_screen_shows then compares the model with the
 * Display.
 */
#include "machine/renderer.hpp"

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
    // Attributes start empty, not "0", so a cell the renderer never wrote cannot pass for a
    // painted one.
    explicit ScreenModel(TerminalSize size)
        : size_(size),
          cells_(size.rows, std::vector<std::string>(size.columns, " ")),
          attributes_(size.rows, std::vector<std::string>(size.columns, "")) {}

    // A sequence must be whole within one call; one cut off at the end is reported as unfinished.
    void apply(const std::string& bytes) {
        std::size_t i = 0;
        while (i < bytes.size()) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            if (b == 0x1B) {
                i = sequence(bytes, i);
            } else if (b < 0x20 || b == 0x7F) {
                // Reported and stepped over, so the rest of the bytes is still checked.
                ADD_FAILURE() << "raw control byte " << int(b) << " at " << i;
                ++i;
            } else {
                std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
                glyph(bytes.substr(i, length));
                i += length;
            }
        }
    }

    // Rows and columns count from 1, as in the terminal's own positions.
    const std::string& at(int r, int c) const { return cells_[r - 1][c - 1]; }
    const std::string& attribute_at(int r, int c) const { return attributes_[r - 1][c - 1]; }
    int row = 1, col = 1;
    bool cursor_visible = true;
    std::string cursor_style = "0";

  private:
    void glyph(const std::string& text) {
        // After a glyph in the last column a terminal stays there and wraps only when the next one
        // comes. That next glyph is the failure; filling the last column is not.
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

    std::size_t sequence(const std::string& bytes, std::size_t i) {
        if (i + 1 >= bytes.size() || bytes[i + 1] != '[') {
            ADD_FAILURE() << "unexpected escape at " << i;
            // Skips the escape alone, so what follows is read as text.
            return i + 1;
        }
        std::size_t j = i + 2;
        std::string params;
        // The space belongs to the cursor style sequence, where it stands between the number and
        // the q.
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
            // Needs both numbers: a bare H would make std::stoi throw.
            const auto semicolon = params.find(';');
            row = std::stoi(params.substr(0, semicolon));
            col = std::stoi(params.substr(semicolon + 1));
            EXPECT_TRUE(row >= 1 && row <= size_.rows && col >= 1 && col <= size_.columns)
                << "position outside the terminal: " << params;
            // A position ends the wait at the last column, so the next glyph is printed where it
            // says.
            pending_wrap_ = false;
        } else if (final == 'J' && params == "2") {
            // Erased cells take the attributes in force, so the order of a colour reset and a
            // clear shows. The cursor stays where it is.
            for (auto& line : cells_)
                std::fill(line.begin(), line.end(), " ");
            for (auto& line : attributes_)
                std::fill(line.begin(), line.end(), sgr_);
        } else if (final == 'm') {
            // Kept as the text sent and not merged with what was set before, so tests compare the
            // parameters literally.
            sgr_ = params;
        } else if (final == 'l' && params == "?25") {
            cursor_visible = false;
        } else if (final == 'h' && params == "?25") {
            cursor_visible = true;
        } else if (final == 'q' && !params.empty() && params.back() == ' ') {
            // Drops the space: "3 " is kept as "3".
            cursor_style = params.substr(0, params.size() - 1);
        } else {
            ADD_FAILURE() << "unknown sequence " << params << final;
        }
        return j + 1;
    }

    TerminalSize size_;
    std::vector<std::vector<std::string>> cells_;
    std::vector<std::vector<std::string>> attributes_;
    std::string sgr_ = "0";
    bool pending_wrap_ = false;
};

const GlyphTable& utf8() {
    static const GlyphTable table = utf8_glyphs();
    return table;
}

std::string render_bytes(const Display* previous, const Display& current, TerminalSize size = {}) {
    std::string out;
    render(previous, current, size, utf8(), out);
    return out;
}

// The model must have room for the whole grid. A failed ASSERT leaves this helper, not the test
// that called it.
void expect_screen_shows(const ScreenModel& screen, const Display& display) {
    for (int row = 1; row <= text_rows; ++row) {
        for (int col = 1; col <= text_columns; ++col) {
            const Cell cell = display.at(row, col);
            ASSERT_EQ(screen.at(row, col), utf8().bytes[cell.character])
                << "row " << row << " col " << col;
            // Also proves that the cell was written, as an untouched one has no attributes.
            ASSERT_EQ(screen.attribute_at(row, col), "0;37;40") << "row " << row << " col " << col;
        }
    }
    EXPECT_EQ(screen.row, display.cursor_row);
    // Column 81 stands for a full row and shows in the last column.
    EXPECT_EQ(screen.col, std::min(display.cursor_col, text_columns));
}

TEST(RendererTest, FirstDrawShowsTheWholeGridAndHidesTheCursor) {
    Display display;
    display.at(1, 1).character = 'A';
    // The last cell of the screen: anything printed after it without a new position fails in the
    // model.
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
    // No position follows the x, because printing it in column 5 already leaves the cursor in
    // column 6.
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
    // Rewriting the one blank costs a byte where a position costs six. The colours are sent once,
    // and the last position takes the cursor back to the grid's.
    EXPECT_EQ(render_bytes(&before, after), "\x1b[1;1H\x1b[0;37;40ma b\x1b[1;40Hc\x1b[1;1H");
}

TEST(RendererTest, RandomChangesAlwaysLeaveTheTerminalShowingTheGrid) {
    // A fixed seed, so a failure comes again at the same step.
    std::mt19937 random(42);
    Display shown;
    // One model for the whole run: a cell that an update misses stays wrong in the steps after it.
    ScreenModel screen({80, 25});
    screen.apply(render_bytes(nullptr, shown));
    for (int step = 0; step < 200; ++step) {
        Display next = shown;
        const int changes = static_cast<int>(random() % 60);
        for (int i = 0; i < changes; ++i) {
            Cell& cell = next.cells[random() % next.cells.size()];
            cell.character = static_cast<std::uint8_t>(random() % 256);
        }
        next.cursor_row = static_cast<int>(random() % 25) + 1;
        // 1 to 81, so the full-row column is tried too.
        next.cursor_col = static_cast<int>(random() % 81) + 1;
        screen.apply(render_bytes(&shown, next));
        expect_screen_shows(screen, next);
        // The next update is worked out against this, so it must be what the terminal now shows.
        shown = next;
    }
}

TEST(RendererTest, EveryByteShowsItsGlyphAndNoControlByteGoesOut) {
    Display display;
    for (int byte = 0; byte < 256; ++byte) {
        // Byte 0x82 is 130, so it goes to row 130 / 80 + 1 = 2, column 130 % 80 + 1 = 51.
        display.at(1 + byte / 80, 1 + byte % 80).character = static_cast<std::uint8_t>(byte);
    }
    const std::string bytes = render_bytes(nullptr, display);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // Lets 0x7F through; the model below objects to that one.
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

TEST(RendererTest, CursorShapesAndTheirEnd) {
    Display hidden;
    Display underline = hidden;
    underline.cursor_shape = CursorShape::underline;
    underline.cursor_col = 3;
    // Place and shape go out before the cursor is shown, so it does not appear at its old place
    // first.
    EXPECT_EQ(render_bytes(&hidden, underline), "\x1b[1;3H\x1b[3 q\x1b[?25h");
    Display block = underline;
    block.cursor_shape = CursorShape::half_block;
    // Already visible and in place, so the shape alone is sent.
    EXPECT_EQ(render_bytes(&underline, block), "\x1b[1 q");
    // Hidden before it moves, the reverse of the order above.
    EXPECT_EQ(render_bytes(&block, hidden), "\x1b[?25l\x1b[1;1H");
}

TEST(RendererTest, SmallTerminalShowsWhatFitsAndANotice) {
    Display display;
    for (Cell& cell : display.cells)
        cell.character = 'z';
    display.cursor_shape = CursorShape::underline;
    // Columns, then rows: too small both ways, one column short, one row short, narrow but tall,
    // and a single cell.
    for (const TerminalSize size :
         {TerminalSize{60, 20}, TerminalSize{79, 25}, TerminalSize{80, 24}, TerminalSize{40, 30},
          TerminalSize{1, 1}}) {
        ScreenModel screen(size);
        const std::string bytes = render_bytes(nullptr, display, size);
        screen.apply(bytes);  // fails on any position or glyph outside the terminal
        // Below the grid where there is a row for it, else over the last row.
        const int notice_row = size.rows > 25 ? 26 : size.rows;
        std::string notice;
        for (int col = 1; col <= std::min(size.columns, 4); ++col)
            notice += screen.at(notice_row, col);
        // Cut to what fits: one column shows just "T".
        EXPECT_EQ(notice, std::string("This").substr(0, notice.size())) << size.columns;
        // The row above the notice still belongs to the grid; a one-row terminal has none.
        if (notice_row > 1) {
            EXPECT_EQ(screen.at(notice_row - 1, 1), "z");
        }

        // Changes later stay inside the terminal too.
        Display next = display;
        for (Cell& cell : next.cells)
            cell.character = 'y';
        // Outside the smaller terminals, where the model fails on a position sent as it stands.
        next.cursor_row = 25;
        next.cursor_col = 80;
        screen.apply(render_bytes(&display, next, size));
        if (notice_row > 1) {
            EXPECT_EQ(screen.at(1, 1), "y");
        }
    }
}

TEST(RendererTest, LargerTerminalIsBlankedAroundTheGrid) {
    const TerminalSize size{100, 40};
    ScreenModel screen(size);
    Display display;
    display.at(25, 80).character = '#';
    const std::string bytes = render_bytes(nullptr, display, size);
    // Colours are reset before the clear, since the clear fills with the ones in force.
    EXPECT_NE(bytes.find("\x1b[0m\x1b[2J"), std::string::npos);
    screen.apply(bytes);
    EXPECT_EQ(screen.at(25, 80), "#");
    EXPECT_EQ(screen.attribute_at(30, 90), "0");  // blanked in the terminal's own colours
}

TEST(RendererTest, LocaleWithoutTheGlyphsShowsAsciiAndPlaceholders) {
    const char* previous = std::setlocale(LC_CTYPE, nullptr);
    // Copied, because the next setlocale call may overwrite the string it returned.
    const std::string saved = previous != nullptr ? previous : "C";
    std::setlocale(LC_CTYPE, "C");
    const GlyphTable table = locale_glyphs();
    // Put back before the checks, so a failed one cannot leave the other tests in the C locale.
    std::setlocale(LC_CTYPE, saved.c_str());
    EXPECT_EQ(table.bytes['A'], "A");
    EXPECT_EQ(table.bytes[' '], " ");
    EXPECT_EQ(table.bytes[0x00], " ");
    EXPECT_EQ(table.bytes[0x01], "?");
    EXPECT_EQ(table.bytes[0xFE], "?");
    for (const std::string& glyph : table.bytes) {
        // One printable ASCII byte for each entry, so a glyph fills one cell and no control byte
        // gets out.
        ASSERT_EQ(glyph.size(), 1u);
        ASSERT_GE(static_cast<unsigned char>(glyph[0]), 0x20);
        ASSERT_LT(static_cast<unsigned char>(glyph[0]), 0x7F);
    }
}

}  // namespace
}  // namespace zt::machine
