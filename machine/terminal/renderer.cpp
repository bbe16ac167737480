#include "machine/terminal/renderer.hpp"

#include <algorithm>
#include <climits>
#include <cwchar>

#include "machine/terminal/cp437.hpp"

namespace zt::machine {
namespace {

void append_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_number(int value, std::string& out) {
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0)
        out += digits[--count];
}

void append_position(int row, int col, std::string& out) {
    out += "\x1b[";
    append_number(row, out);
    out += ';';
    append_number(col, out);
    out += 'H';
}

int position_length(int row, int col) {
    return 4 + (row >= 10 ? 2 : 1) + (col >= 10 ? 2 : 1);
}

// The PC's colour numbers run blue, green, red in bits 0-2; ECMA-48's run red, green, blue.
constexpr int ecma_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void append_attribute(std::uint8_t attribute, std::string& out) {
    out += "\x1b[0;";
    append_number(((attribute & 0x08) ? 90 : 30) + ecma_colour[attribute & 7], out);
    out += ';';
    append_number(40 + ecma_colour[(attribute >> 4) & 7], out);
    if (attribute & 0x80) out += ";5";
    out += 'm';
}

bool holds_text(const Cell& cell) {
    const bool blank_glyph =
        cell.character == 0x00 || cell.character == 0x20 || cell.character == 0xFF;
    // A blank on a coloured background shows as much as a letter does.
    return !blank_glyph || (cell.attribute & 0x70) != 0;
}

bool row_holds_text(const Display& grid, int row, int first_col, int last_col) {
    for (int col = first_col; col <= last_col; ++col) {
        if (holds_text(grid.at(row, col))) return true;
    }
    return false;
}

// Shows `rows` grid rows from row 1, or, when the cursor lies below them, ending at the cursor.
void place_rows(View& view, const Display& grid, int rows) {
    view.rows = std::max(rows, 0);
    view.top = 1;
    const int cursor_row = std::clamp(grid.cursor_row, 1, text_rows);
    if (view.rows > 0 && cursor_row > view.rows) view.top = cursor_row - view.rows + 1;
}

// Shows `columns` grid columns from column 1, or, while the cursor is shown (something is
// being typed) right of them, ending at the cursor, so that it and the text before it stay in
// sight.
void place_columns(View& view, const Display& grid, int columns) {
    view.columns = columns;
    view.left = 1;
    const int cursor_col = std::clamp(grid.cursor_col, 1, text_columns);
    if (grid.cursor_shape != CursorShape::hidden && cursor_col > columns) {
        view.left = cursor_col - columns + 1;
    }
}

bool hides_text(const Display& grid, const View& view) {
    const int right = view.left + view.columns - 1;
    for (int row = 1; row <= text_rows; ++row) {
        const bool shown = row >= view.top && row < view.top + view.rows;
        if (shown ? row_holds_text(grid, row, 1, view.left - 1) ||
                        row_holds_text(grid, row, right + 1, text_columns)
                  : row_holds_text(grid, row, 1, text_columns)) {
            return true;
        }
    }
    return false;
}

bool cursor_shown(const Display& grid, const View& view) {
    const int cursor_col = std::min(grid.cursor_col, text_columns);
    return grid.cursor_shape != CursorShape::hidden && grid.cursor_row >= view.top &&
           grid.cursor_row < view.top + view.rows && cursor_col >= view.left &&
           cursor_col < view.left + view.columns;
}

class Writer {
  public:
    Writer(const GlyphTable& glyphs, const View& view, std::string& out)
        : glyphs_(glyphs), view_(view), out_(out) {}

    void move_to(int row, int col) {
        if (row == row_ && col == col_) return;
        append_position(row, col, out_);
        row_ = row;
        col_ = col;
    }

    void put(const Cell& cell) {
        if (cell.attribute != attribute_) {
            append_attribute(cell.attribute, out_);
            attribute_ = cell.attribute;
        }
        out_ += glyphs_.bytes[cell.character];
        // After the last column the terminal holds a pending wrap; only an explicit position
        // may follow, never another glyph.
        col_ = col_ + 1 > view_.columns ? 0 : col_ + 1;
    }

    // The notice leaves its own colours behind.
    void forget_attribute() { attribute_ = -1; }
    void forget_position() { row_ = col_ = 0; }
    int row() const { return row_; }
    int col() const { return col_; }
    std::string& out() { return out_; }

  private:
    const GlyphTable& glyphs_;
    const View& view_;
    std::string& out_;
    int row_ = 0;  // where the terminal's cursor is; 0: not known
    int col_ = 0;
    int attribute_ = -1;
};

// The longest form of the notice that fits the terminal's width; from 20 columns on, one fits
// whole.
std::string notice_text(TerminalSize size, int width) {
    std::string measure;
    append_number(size.columns, measure);
    measure += 'x';
    append_number(size.rows, measure);
    const std::string forms[] = {
        "This program wants a terminal of 80x25; this one is " + measure + ".",
        "This program wants 80x25; this one is " + measure + ".",
        "needs 80x25: " + measure,
    };
    for (const std::string& form : forms) {
        if (form.size() <= static_cast<std::size_t>(width)) return form;
    }
    return forms[2].substr(0, static_cast<std::size_t>(std::max(width, 0)));
}

void append_notice(const View& view, TerminalSize size, Writer& writer) {
    const std::string text = notice_text(size, view.terminal_columns);
    writer.move_to(view.notice_row, 1);
    writer.out() += "\x1b[0;7m";
    writer.out() += text;
    writer.out() += "\x1b[0m";
    writer.forget_attribute();
    writer.forget_position();
}

// Draws the changes of grid row `row`, shown on terminal row `shown_row`.
// `left` is the grid column shown on the terminal's first; `col` counts terminal columns.
void draw_row_changes(const Display& previous, const Display& current, int row, int shown_row,
                      Writer& writer, const GlyphTable& glyphs, int left, int columns) {
    const auto same = [&](int col) {
        return current.at(row, left + col - 1) == previous.at(row, left + col - 1);
    };
    int col = 1;
    while (col <= columns) {
        if (same(col)) {
            ++col;
            continue;
        }
        writer.move_to(shown_row, col);
        int last_changed = col;
        int next = col;
        // Rewriting a short stretch of unchanged cells is cheaper than positioning past it.
        while (next <= columns) {
            if (!same(next)) {
                last_changed = next;
                ++next;
                continue;
            }
            int gap_end = next;
            std::size_t gap_bytes = 0;
            while (gap_end <= columns && same(gap_end)) {
                gap_bytes += glyphs.bytes[current.at(row, left + gap_end - 1).character].size();
                ++gap_end;
            }
            if (gap_end > columns ||
                gap_bytes > static_cast<std::size_t>(position_length(shown_row, gap_end))) {
                break;
            }
            next = gap_end;
        }
        for (int c = col; c <= last_changed; ++c)
            writer.put(current.at(row, left + c - 1));
        col = last_changed + 1;
    }
}

}  // namespace

GlyphTable utf8_glyphs() {
    GlyphTable table;
    for (int byte = 0; byte < 256; ++byte) {
        append_utf8(cp437_glyph(static_cast<std::uint8_t>(byte)), table.bytes[byte]);
    }
    return table;
}

GlyphTable locale_glyphs() {
    GlyphTable table;
    for (int byte = 0; byte < 256; ++byte) {
        const char32_t glyph = cp437_glyph(static_cast<std::uint8_t>(byte));
        char encoded[MB_LEN_MAX];
        std::mbstate_t state{};
        const std::size_t length = std::wcrtomb(encoded, static_cast<wchar_t>(glyph), &state);
        std::string bytes;
        if (length != static_cast<std::size_t>(-1)) bytes.assign(encoded, length);
        // A character set might encode a glyph with control bytes; those must never go out.
        const bool safe = !bytes.empty() && std::none_of(bytes.begin(), bytes.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b < 0x20 || b == 0x7F;
        });
        table.bytes[byte] = safe ? bytes : "?";
    }
    return table;
}

View view_for(const Display& grid, TerminalSize size) {
    View view;
    if (size.columns <= 0 || size.rows <= 0) return view;  // size unknown: assume it fits
    view.terminal_rows = size.rows;
    view.terminal_columns = size.columns;
    if (size.columns >= text_columns && size.rows >= text_rows) return view;
    place_columns(view, grid, std::min(size.columns, text_columns));
    place_rows(view, grid, std::min(size.rows, text_rows));
    if (!hides_text(grid, view)) return view;
    if (size.rows > text_rows) {
        view.notice_row = text_rows + 1;
    } else {
        place_rows(view, grid, size.rows - 1);
        view.notice_row = size.rows;
    }
    return view;
}

std::string size_notice_text(TerminalSize size) {
    std::string text = "the terminal was ";
    append_number(size.columns, text);
    text += 'x';
    append_number(size.rows, text);
    text += ", smaller than the 80x25 screen: part of it was hidden";
    return text;
}

std::string end_position(const Display& grid, const View& view) {
    std::string out;
    if (view.notice_row != 0) {
        append_position(view.notice_row, 1, out);
        out += "\x1b[2K";
    }
    int last_text = 0;  // the terminal row of the last output shown
    for (int shown = view.rows; shown >= 1 && last_text == 0; --shown) {
        if (row_holds_text(grid, view.top + shown - 1, view.left, view.left + view.columns - 1)) {
            last_text = shown;
        }
    }
    const int cursor_row = std::clamp(grid.cursor_row - view.top + 1, 1, std::max(view.rows, 1));
    // A cursor behind output on its row has that row in use.
    const int below = grid.cursor_col > 1 ? std::max(last_text, cursor_row) + 1
                                          : std::max(last_text + 1, cursor_row);
    if (below <= view.terminal_rows) {
        append_position(below, 1, out);
    } else {
        // The last row is in use: a line feed there scrolls the terminal up by one.
        append_position(view.terminal_rows, 1, out);
        out += "\r\n";
    }
    return out;
}

void render(const Display* previous, const Display& current, TerminalSize size,
            const GlyphTable& glyphs, std::string& out, const TerminalKind& kind) {
    const View view = view_for(current, size);
    const bool redraw = previous == nullptr || !(view_for(*previous, size) == view);
    const std::size_t start = out.size();
    const bool shown_now = cursor_shown(current, view);
    const bool shown_before = !redraw && cursor_shown(*previous, view);
    Writer writer(glyphs, view, out);

    // Hide first, so that the cursor does not flash at the old place while cells change.
    if (redraw || (shown_before && !shown_now)) out += "\x1b[?25l";

    if (redraw) {
        // Everything outside the grid is blanked in the terminal's own colours.
        out += "\x1b[0m\x1b[2J";
        for (int shown = 1; shown <= view.rows; ++shown) {
            writer.move_to(shown, 1);
            for (int col = 1; col <= view.columns; ++col)
                writer.put(current.at(view.top + shown - 1, view.left + col - 1));
        }
        if (view.notice_row != 0) append_notice(view, size, writer);
    } else {
        for (int shown = 1; shown <= view.rows; ++shown) {
            draw_row_changes(*previous, current, view.top + shown - 1, shown, writer, glyphs,
                             view.left, view.columns);
        }
    }

    const int cursor_row = std::clamp(current.cursor_row - view.top + 1, 1, std::max(view.rows, 1));
    const int cursor_col = std::clamp(current.cursor_col - view.left + 1, 1, view.columns);
    const bool moved = redraw || previous->cursor_row != current.cursor_row ||
                       previous->cursor_col != current.cursor_col;
    // The terminal's cursor always ends where the grid's is, hidden or not, so that whatever
    // follows the program (the shell prompt) starts there.
    if (out.size() != start || moved) writer.move_to(cursor_row, cursor_col);
    if (shown_now) {
        if (redraw || !shown_before || previous->cursor_shape != current.cursor_shape) {
            out += current.cursor_shape == CursorShape::underline ? kind.cursor_underline
                                                                  : kind.cursor_half_block;
        }
        if (redraw || !shown_before) out += "\x1b[?25h";
    }
}

}  // namespace zt::machine
