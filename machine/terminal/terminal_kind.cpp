#include "machine/terminal/terminal_kind.hpp"

namespace zt::machine {
namespace {

// DECSCUSR 3 is a blinking underline, 1 a blinking block, as the PC's cursor blinks; 0 is the
// terminal's default.
constexpr const char* underline = "\x1b[3 q";
constexpr const char* block = "\x1b[1 q";
constexpr const char* default_shape = "\x1b[0 q";

constexpr TerminalKind kinds[] = {
    // xterm's default eightBitInput turns Alt-a into the byte E1h (an accented letter);
    // metaSendsEscape (mode 1036) makes Alt send ESC and the key, which the decoder reads as
    // Alt-letter. XTSAVE (s) keeps the user's setting and XTRESTORE (r) puts it back.
    {"xterm", true, "\x1b[?1036s\x1b[?1036h", "\x1b[?1036r", underline, block, default_shape},
    // The Linux console ignores DECSCUSR; its own CSI ? n c takes 2 for an underline, 4 for the
    // lower half and 0 for its default. Alt already sends ESC there.
    {"linux", true, "", "", "\x1b[?2c", "\x1b[?4c", "\x1b[?0c"},
    // rxvt sends ESC before an Alt key by default; it has no mode 1036.
    {"rxvt", true, "", "", underline, block, default_shape},
    // GNU screen and tmux send ESC for Alt and pass DECSCUSR on to the outer terminal.
    {"screen", true, "", "", underline, block, default_shape},
    {"tmux", true, "", "", underline, block, default_shape},
    // Emacs shell buffers and IDE consoles: every sequence would show as garbage.
    {"dumb", false, "", "", "", "", ""},
};

bool matches(const TerminalKind& kind, std::string_view term) {
    const std::string_view name = kind.name;
    if (!kind.full_screen) return term == name;
    return term.substr(0, name.size()) == name &&
           (term.size() == name.size() || term[name.size()] == '-' || term[name.size()] == '+' ||
            term[name.size()] == '.');
}

}  // namespace

const TerminalKind& terminal_kind(const char* term) {
    const std::string_view value = term != nullptr ? term : "";
    for (const TerminalKind& kind : kinds) {
        if (matches(kind, value)) return kind;
    }
    return kinds[0];
}

}  // namespace zt::machine
