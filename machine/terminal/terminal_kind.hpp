#pragma once
// What differs between the families of terminals, in one table keyed by TERM: whether the
// terminal can place a cursor at all, the modes set for the run and reset on every way out, and
// how the cursor's shape is chosen.
#include <string_view>

namespace zt::machine {

struct TerminalKind {
    const char* name;       // TERM, or the start of it ("xterm" covers "xterm-256color")
    bool full_screen;       // false: a display that cannot place the cursor (TERM=dumb)
    const char* set_modes;  // sent once raw mode is on, and again after a stop
    const char* reset_modes;
    const char* cursor_underline;   // the line editor's overwrite mode
    const char* cursor_half_block;  // its insert mode
    const char* cursor_default;     // the terminal's own shape, at every way out
};

// The kind for `term` (TERM's value; null or empty when unset). An unknown terminal is taken for
// an xterm, as nearly every terminal emulator is one.
const TerminalKind& terminal_kind(const char* term);

}  // namespace zt::machine
