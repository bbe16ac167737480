#include "machine/renderer.hpp"

#include <algorithm>
#include <climits>
#include <cwchar>

#include "machine/cp437.hpp"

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

// The part of the grid that a terminal of a given size shows.
struct Layout {
    int rows = text_rows;  // grid rows shown
    int columns = text_columns;
    int notice_row = 0;  // terminal row of the size notice; 0: none
    int terminal_columns = text_columns;
};

Layout layout_for(TerminalSize size) {
    Layout layout;
    if (size.columns <= 0 || size.rows <= 0) return layout;  // size unknown: assume it fits
    if (size.columns >= text_columns && size.rows >= text_rows) return layout;
    layout.terminal_columns = size.columns;
    layout.columns = std::min(size.columns, text_columns);
    if (size.rows > text_rows) {
        layout.rows = text_rows;
        layout.notice_row = text_rows + 1;
    } else {
        layout.rows = size.rows - 1;
        layout.notice_row = size.rows;
    }
    return layout;
}

bool cursor_shown(const Display& display, const Layout& layout) {
    return display.cursor_shape != CursorShape::hidden && display.cursor_row <= layout.rows &&
           std::min(display.cursor_col, text_columns) <= layout.columns;
}

class Writer {
  public:
    Writer(const GlyphTable& glyphs, const Layout& layout, std::string& out)
        : glyphs_(glyphs), layout_(layout), out_(out) {}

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
        col_ = col_ + 1 > layout_.columns ? 0 : col_ + 1;
    }

    // The notice leaves its own colours behind.
    void forget_attribute() { attribute_ = -1; }
    void forget_position() { row_ = col_ = 0; }
    int row() const { return row_; }
    int col() const { return col_; }
    std::string& out() { return out_; }

  private:
    const GlyphTable& glyphs_;
    const Layout& layout_;
    std::string& out_;
    int row_ = 0;  // where the terminal's cursor is; 0: not known
    int col_ = 0;
    int attribute_ = -1;
};

void append_notice(const Layout& layout, TerminalSize size, Writer& writer) {
    std::string text = "This program wants a terminal of 80x25; this one is ";
    append_number(size.columns, text);
    text += 'x';
    append_number(size.rows, text);
    text += '.';
    text.resize(
        std::min<std::size_t>(text.size(), static_cast<std::size_t>(layout.terminal_columns)));
    writer.move_to(layout.notice_row, 1);
    writer.out() += "\x1b[0;7m";
    writer.out() += text;
    writer.out() += "\x1b[0m";
    writer.forget_attribute();
    writer.forget_position();
}

void draw_row_changes(const Display& previous, const Display& current, int row, Writer& writer,
                      const GlyphTable& glyphs, int columns) {
    int col = 1;
    while (col <= columns) {
        if (current.at(row, col) == previous.at(row, col)) {
            ++col;
            continue;
        }
        writer.move_to(row, col);
        int last_changed = col;
        int next = col;
        // Rewriting a short stretch of unchanged cells is cheaper than positioning past it.
        while (next <= columns) {
            if (!(current.at(row, next) == previous.at(row, next))) {
                last_changed = next;
                ++next;
                continue;
            }
            int gap_end = next;
            std::size_t gap_bytes = 0;
            while (gap_end <= columns && current.at(row, gap_end) == previous.at(row, gap_end)) {
                gap_bytes += glyphs.bytes[current.at(row, gap_end).character].size();
                ++gap_end;
            }
            if (gap_end > columns ||
                gap_bytes > static_cast<std::size_t>(position_length(row, gap_end))) {
                break;
            }
            next = gap_end;
        }
        for (int c = col; c <= last_changed; ++c)
            writer.put(current.at(row, c));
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

void render(const Display* previous, const Display& current, TerminalSize size,
            const GlyphTable& glyphs, std::string& out) {
    const Layout layout = layout_for(size);
    const std::size_t start = out.size();
    const bool shown_now = cursor_shown(current, layout);
    const bool shown_before = previous != nullptr && cursor_shown(*previous, layout);
    Writer writer(glyphs, layout, out);

    // Hide first, so that the cursor does not flash at the old place while cells change.
    if (previous == nullptr || (shown_before && !shown_now)) out += "\x1b[?25l";

    if (previous == nullptr) {
        // Everything outside the grid is blanked in the terminal's own colours.
        out += "\x1b[0m\x1b[2J";
        for (int row = 1; row <= layout.rows; ++row) {
            writer.move_to(row, 1);
            for (int col = 1; col <= layout.columns; ++col)
                writer.put(current.at(row, col));
        }
        if (layout.notice_row != 0) append_notice(layout, size, writer);
    } else {
        for (int row = 1; row <= layout.rows; ++row) {
            draw_row_changes(*previous, current, row, writer, glyphs, layout.columns);
        }
    }

    const int cursor_row = std::clamp(current.cursor_row, 1, std::max(layout.rows, 1));
    const int cursor_col = std::clamp(current.cursor_col, 1, layout.columns);
    const bool moved = previous == nullptr || previous->cursor_row != current.cursor_row ||
                       previous->cursor_col != current.cursor_col;
    // The terminal's cursor always ends where the grid's is, hidden or not, so that whatever
    // follows the program (the shell prompt) starts there.
    if (out.size() != start || moved) writer.move_to(cursor_row, cursor_col);
    if (shown_now) {
        if (previous == nullptr || !shown_before ||
            previous->cursor_shape != current.cursor_shape) {
            // DECSCUSR: 3 is a blinking underline, 1 a blinking block, as the PC's cursor blinks.
            out += current.cursor_shape == CursorShape::underline ? "\x1b[3 q" : "\x1b[1 q";
        }
        if (previous == nullptr || !shown_before) out += "\x1b[?25h";
    }
}

}  // namespace zt::machine
