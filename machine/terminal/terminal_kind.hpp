#pragma once
// What differs between the families of terminals, in one table keyed by TERM: whether the
// terminal can place a cursor at all, the modes set for the run and reset on every way out, the
// cursor's shapes and colour, and the key sequences it sends that are not xterm's.
#include <span>
#include <string>
#include <string_view>

namespace zt::machine {

// A key sequence and xterm's sequence for the same key, which libtermkey decodes.
struct KeyAlias {
    std::string_view sequence;
    std::string_view xterm;
};

struct TerminalKind {
    const char* name = "";    // TERM, or the start of it ("xterm" covers "xterm-256color")
    bool full_screen = true;  // false: a display that cannot place the cursor (TERM=dumb)
    // curses' smkx and rmkx from the terminal's terminfo entry: the cursor keys and the keypad
    // in application mode for the run, as every full-screen program asks.
    const char* keypad_transmit = "";
    const char* keypad_local = "";
    // The terminal's own private modes: sent once raw mode is on and again after a stop, reset
    // on every way out.
    const char* set_modes = "";
    const char* reset_modes = "";
    // The colours that keep the cursor visible over the program's black cells, and what puts
    // the terminal's own back.
    const char* set_colours = "";
    const char* reset_colours = "";
    const char* cursor_underline = "";   // the line editor's overwrite mode
    const char* cursor_half_block = "";  // its insert mode
    const char* cursor_default = "";     // the terminal's own shape, at every way out
    // Sequences this terminal sends that mean another key in xterm's encoding (or none).
    std::span<const KeyAlias> keys = {};
    // With NumLock on the keypad sends its digits even in application mode, so the keypad's
    // application sequences (ESC O p to ESC O y) come only with NumLock off: the PC's
    // navigation keys, not digits.
    bool keypad_navigates = false;
};

// The kind for `term` (TERM's value; null or empty when unset). An unknown terminal gets the
// modes every VT100 follower takes and none of any one terminal's own.
const TerminalKind& terminal_kind(const char* term);

// xterm's sequence for the whole key sequence `sequence` (introducer to final byte) as `kind`
// sends it; empty when libtermkey decodes it as it is.
std::string xterm_form(const TerminalKind& kind, std::string_view sequence);

}  // namespace zt::machine
