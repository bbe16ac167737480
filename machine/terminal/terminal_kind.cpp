#include "machine/terminal/terminal_kind.hpp"

namespace zt::machine {
namespace {

// DECSCUSR 3 is a blinking underline, 1 a blinking block, as the PC's cursor blinks; 0 is the
// terminal's default.
constexpr const char* underline = "\x1b[3 q";
constexpr const char* block = "\x1b[1 q";
constexpr const char* default_shape = "\x1b[0 q";

// smkx and rmkx as terminfo gives them for VT100 and nearly every terminal since: DECCKM (the
// cursor keys send ESC O A) and DECKPAM (the keypad's application sequences).
constexpr const char* vt100_keypad_transmit = "\x1b[?1h\x1b=";
constexpr const char* vt100_keypad_local = "\x1b[?1l\x1b>";

// xterm's default eightBitInput turns Alt-a into the byte E1h (an accented letter), and so does
// mlterm's; metaSendsEscape (mode 1036) makes Alt send ESC and the key, which the decoder reads
// as Alt-letter. XTSAVE (s) keeps the user's setting and XTRESTORE (r) puts it back.
constexpr const char* meta_sends_escape = "\x1b[?1036s\x1b[?1036h";
constexpr const char* meta_restored = "\x1b[?1036r";

// A terminal draws its cursor in its own default foreground. Over the program's cells, light
// grey on black, a terminal whose defaults are black on white (urxvt as shipped) shows a black
// cursor on black: none. OSC 12 gives the cursor the light grey of the text, and
// OSC 112 puts the terminal's own colour back.
constexpr const char* grey_cursor = "\x1b]12;rgb:aa/aa/aa\x1b\\";
constexpr const char* own_cursor = "\x1b]112\x1b\\";
// st 0.9 has no OSC 112; its cursor is colour 256 of its table, which OSC 104 puts back.
constexpr const char* st_own_cursor = "\x1b]104;256\x1b\\";
// mlterm draws an underline cursor in its default foreground whatever OSC 12 says, and a block
// as the cell reversed, which shows on black whatever its colours. Its default colours could be
// set for the run (OSC 10 and 11), but 3.9.0 has no OSC 110 or 111 to put them back: so the
// line editor's two modes are blocks there, blinking in overwrite, steady in insert.
constexpr const char* blinking_block = "\x1b[1 q";
constexpr const char* steady_block = "\x1b[2 q";

// st, until the keypad is in application mode, sends editing commands rather than keys for
// Insert, Delete and their modified forms. CSI P would be F1 and CSI M a mouse report
// elsewhere, so these are st's alone.
constexpr KeyAlias st_keys[] = {
    {"\x1b[4h", "\x1b[2~"},    // Insert
    {"\x1b[P", "\x1b[3~"},     // Delete
    {"\x1b[L", "\x1b[2;5~"},   // Ctrl-Insert
    {"\x1b[M", "\x1b[3;5~"},   // Ctrl-Delete
    {"\x1b[2K", "\x1b[3;2~"},  // Shift-Delete
    {"\x1b[J", "\x1b[1;5F"},   // Ctrl-End
    {"\x1b[2J", "\x1b[1;2H"},  // Shift-Home
    {"\x1b[K", "\x1b[1;2F"},   // Shift-End
};

// The keypad in application mode with NumLock off (urxvt, st, mlterm): the PC's keypad then
// gives its navigation keys. The 5 in the middle gives none.
constexpr KeyAlias navigation_keypad[] = {
    {"\x1bOp", "\x1b[2~"}, {"\x1bOq", "\x1b[F"},  {"\x1bOr", "\x1b[B"},  {"\x1bOs", "\x1b[6~"},
    {"\x1bOt", "\x1b[D"},  {"\x1bOu", "\x1b[E"},  {"\x1bOv", "\x1b[C"},  {"\x1bOw", "\x1b[H"},
    {"\x1bOx", "\x1b[A"},  {"\x1bOy", "\x1b[5~"}, {"\x1bOn", "\x1b[3~"},
};

// The sequences of the Linux console and rxvt that libtermkey 0.22 does not decode (it takes
// the console's ESC [ [ for a CSI ending in '[', and knows neither rxvt's lower-case finals nor
// its ^ $ @ finals). No terminal sends them for another key, so they are read whatever TERM
// says: over ssh, su or a multiplexer TERM often names another terminal than the one typed on.
constexpr KeyAlias every_kinds_keys[] = {
    // The Linux console's F1-F5.
    {"\x1b[[A", "\x1bOP"},
    {"\x1b[[B", "\x1bOQ"},
    {"\x1b[[C", "\x1bOR"},
    {"\x1b[[D", "\x1bOS"},
    {"\x1b[[E", "\x1b[15~"},
    // rxvt's cursor keys: SS3 with a lower-case final is Ctrl with the key, CSI with one is
    // Shift.
    {"\x1bOa", "\x1b[1;5A"},
    {"\x1bOb", "\x1b[1;5B"},
    {"\x1bOc", "\x1b[1;5C"},
    {"\x1bOd", "\x1b[1;5D"},
    {"\x1b[a", "\x1b[1;2A"},
    {"\x1b[b", "\x1b[1;2B"},
    {"\x1b[c", "\x1b[1;2C"},
    {"\x1b[d", "\x1b[1;2D"},
    // VT220's F13-F20, which rxvt and the Linux console send for Shift-F3 to Shift-F10.
    // (Their Shift-F1 and Shift-F2 are F11 and F12, CSI 23~ and 24~: those stay F11 and F12.)
    {"\x1b[25~", "\x1b[1;2R"},
    {"\x1b[26~", "\x1b[1;2S"},
    {"\x1b[28~", "\x1b[15;2~"},
    {"\x1b[29~", "\x1b[17;2~"},
    {"\x1b[31~", "\x1b[18;2~"},
    {"\x1b[32~", "\x1b[19;2~"},
    {"\x1b[33~", "\x1b[20;2~"},
    {"\x1b[34~", "\x1b[21;2~"},
};

// What a kind sets for the run and resets at every way out, in pairs, and its cursor's shapes.
struct SetAndReset {
    const char* set;
    const char* reset;
};

struct CursorShapes {
    const char* underline;
    const char* half_block;
    const char* own;
};

constexpr SetAndReset nothing = {"", ""};
constexpr SetAndReset vt100_keypad = {vt100_keypad_transmit, vt100_keypad_local};
constexpr SetAndReset meta_escape = {meta_sends_escape, meta_restored};
constexpr SetAndReset grey = {grey_cursor, own_cursor};
constexpr CursorShapes decscusr = {underline, block, default_shape};
constexpr bool navigates = true;

constexpr TerminalKind kind(const char* name, SetAndReset keypad, SetAndReset modes,
                            SetAndReset colours, CursorShapes shapes,
                            std::span<const KeyAlias> keys = {}, bool keypad_navigates = false) {
    return {.name = name,
            .keypad_transmit = keypad.set,
            .keypad_local = keypad.reset,
            .set_modes = modes.set,
            .reset_modes = modes.reset,
            .set_colours = colours.set,
            .reset_colours = colours.reset,
            .cursor_underline = shapes.underline,
            .cursor_half_block = shapes.half_block,
            .cursor_default = shapes.own,
            .keys = keys,
            .keypad_navigates = keypad_navigates};
}

// One row a terminal: its keypad's mode, its own modes, the cursor's colour, the cursor's
// shapes, the keys it sends that are not xterm's, and whether its keypad navigates.
constexpr TerminalKind kinds[] = {
    // kitty's terminfo asks for the cursor keys' mode alone; it has no mode 1036 (Alt sends
    // ESC by default).
    kind("xterm-kitty", {"\x1b[?1h", "\x1b[?1l"}, nothing, grey, decscusr),
    // xterm itself, and the terminals that call themselves xterm (VTE's, konsole), which
    // ignore the modes they do not have.
    kind("xterm", vt100_keypad, meta_escape, grey, decscusr),
    // The Linux console ignores DECSCUSR; its own CSI ? n c takes 2 for an underline, 4 for the
    // lower half and 0 for its default. Alt already sends ESC there, its terminfo entry has no
    // keypad mode, and it would print an OSC it does not know: its cursor is the text's colour.
    kind("linux", nothing, nothing, nothing, {"\x1b[?2c", "\x1b[?4c", "\x1b[?0c"}),
    // rxvt sends ESC before an Alt key by default and has no mode 1036; its terminfo entry
    // asks for the keypad's mode alone. urxvt 9.30 keeps a cursor colour once one is set:
    // OSC 112 does nothing there and it answers no colour query, so the light grey stays after
    // the end. A cursor that cannot be seen during the run is the worse of the two.
    kind("rxvt", {"\x1b=", "\x1b>"}, nothing, grey, decscusr, {}, navigates),
    kind("st", vt100_keypad, nothing, {grey_cursor, st_own_cursor}, decscusr, st_keys, navigates),
    kind("mlterm", vt100_keypad, meta_escape, nothing,
         {blinking_block, steady_block, default_shape}, {}, navigates),
    kind("alacritty", vt100_keypad, nothing, grey, decscusr),
    // GNU screen and tmux send ESC for Alt and pass DECSCUSR on to the outer terminal; tmux
    // keeps a cursor colour of its own for the pane (OSC 12 and 112), screen has none.
    kind("screen", vt100_keypad, nothing, nothing, decscusr),
    kind("tmux", vt100_keypad, nothing, grey, decscusr),
    // Emacs shell buffers and IDE consoles: every sequence would show as garbage.
    {.name = "dumb", .full_screen = false},
};

// Any other terminal: what VT100's followers all take. A terminal that does not know an OSC
// or a DECSCUSR consumes it whole, as ECMA-48 has it.
constexpr TerminalKind unknown = kind("", vt100_keypad, nothing, grey, decscusr);

bool matches(const TerminalKind& kind, std::string_view term) {
    const std::string_view name = kind.name;
    if (!kind.full_screen) return term == name;
    return term.substr(0, name.size()) == name &&
           (term.size() == name.size() || term[name.size()] == '-' || term[name.size()] == '+' ||
            term[name.size()] == '.');
}

std::string_view find(std::span<const KeyAlias> aliases, std::string_view sequence) {
    for (const KeyAlias& alias : aliases) {
        if (alias.sequence == sequence) return alias.xterm;
    }
    return {};
}

}  // namespace

const TerminalKind& terminal_kind(const char* term) {
    const std::string_view value = term != nullptr ? term : "";
    if (value.empty()) return unknown;
    for (const TerminalKind& kind : kinds) {
        if (matches(kind, value)) return kind;
    }
    return unknown;
}

std::string xterm_form(const TerminalKind& kind, std::string_view sequence) {
    std::string_view found = find(kind.keys, sequence);
    if (found.empty() && kind.keypad_navigates) found = find(navigation_keypad, sequence);
    if (found.empty()) found = find(every_kinds_keys, sequence);
    if (!found.empty()) return std::string(found);
    // konsole's modified F1-F4 and cursor keys: SS3, the modifier code, the final; xterm sends
    // CSI 1 ; code and the same final.
    if (sequence.size() == 4 && sequence.substr(0, 2) == "\x1bO" && sequence[2] >= '1' &&
        sequence[2] <= '9') {
        return std::string("\x1b[1;") + sequence[2] + sequence[3];
    }
    // rxvt's modified editing and function keys: the number of the VT220 key, then ^ with
    // Ctrl, $ with Shift, @ with both; xterm puts the modifier code before its ~ instead.
    struct Modified {
        char final;
        std::string_view modifier_code;
    };
    static constexpr Modified modified[] = {{'^', "5"}, {'$', "2"}, {'@', "6"}};
    if (sequence.size() < 4 || sequence.substr(0, 2) != "\x1b[") return {};
    const std::string_view number = sequence.substr(2, sequence.size() - 3);
    if (number.find_first_not_of("0123456789") != std::string_view::npos) return {};
    for (const Modified& m : modified) {
        if (sequence.back() == m.final) {
            return "\x1b[" + std::string(number) + ";" + std::string(m.modifier_code) + "~";
        }
    }
    return {};
}

}  // namespace zt::machine
