#pragma once
// Turns the text grid into terminal bytes: the whole screen on a first draw, only what changed
// after that, and nothing at all when nothing changed.
#include <array>
#include <string>

#include "machine/bios.hpp"
#include "machine/ports.hpp"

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

// Appends to `out` the bytes that turn a terminal of `size` showing `previous` into one showing
// `current`, the cursor included; with no `previous` (the first present, after a resize) the
// whole terminal is drawn. Appends nothing when `current` equals `previous`. A terminal smaller
// than 80x25 shows what fits and a one-line notice in its last row.
void render(const Display* previous, const Display& current, TerminalSize size,
            const GlyphTable& glyphs, std::string& out);

}  // namespace zt::machine
