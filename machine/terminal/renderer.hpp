#pragma once
// Turns the text grid into terminal bytes: the whole screen on a first draw, only what changed
// after that, and nothing at all when nothing changed.
#include <array>
#include <string>

#include "machine/pc/text_buffer.hpp"
#include "machine/ports.hpp"
#include "machine/terminal/terminal_kind.hpp"

namespace zt::machine {

// What each character byte is sent as: its glyph in the terminal's character set.
struct GlyphTable {
    std::array<std::string, 256> bytes;
};

// The glyphs in UTF-8.
GlyphTable utf8_glyphs();
// The glyphs in the character set of the current LC_CTYPE locale: what it can show, and "?"
// for the rest.
GlyphTable locale_glyphs();

// The part of the grid that a terminal shows, in terminal rows and columns from 1.
struct View {
    int top = 1;           // the grid row shown on the terminal's first row
    int rows = text_rows;  // grid rows shown
    int columns = text_columns;
    int notice_row = 0;  // terminal row of the size notice; 0: none
    int terminal_rows = text_rows;
    int terminal_columns = text_columns;
    int left = 1;  // the grid column shown on the terminal's first column
    bool operator==(const View&) const = default;
};

// What a terminal of `size` shows of `display`. A smaller terminal shows the rows from `top`,
// chosen so that the cursor's row is always shown, and the columns that fit from `left`, chosen
// so that a cursor that is shown always is; only while a row or column that holds text is
// hidden does it give its last row to the size notice, shortened to fit (an 80x24 terminal
// never does: row 25 stays blank in this program).
View view_for(const Display& grid, TerminalSize size);

// The size notice's text, for standard error.
std::string size_notice_text(TerminalSize size);

// The bytes that, at the end, clear the notice row (when the view has one) and put the cursor
// on column 1 of the row below the last output that the view shows, so that what follows the
// program (the shell prompt, the held notices) never writes over it.
std::string end_position(const Display& grid, const View& view);

// Appends to `out` the bytes that turn a terminal of `size` showing `previous` into one showing
// `current`, the cursor included; with no `previous` (the first present, after a resize), or
// when the view changed, the whole terminal is drawn. Appends nothing when `current` equals
// `previous`. The cursor's shapes are those of `kind`.
void render(const Display* previous, const Display& current, TerminalSize size,
            const GlyphTable& glyphs, std::string& out,
            const TerminalKind& kind = terminal_kind(nullptr));

}  // namespace zt::machine
