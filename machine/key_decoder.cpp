#include "machine/key_decoder.hpp"

#include <termkey.h>

#include "machine/bios.hpp"
#include "machine/cp437.hpp"

namespace zt::machine {
namespace {

constexpr std::uint8_t no_key = 0xFF;  // scan code marking "drop this key"

RawKey extended(std::uint8_t scan) {
    return RawKey{0, scan};
}

// The scan code of the letter's key, row by row of the PC keyboard.
std::uint8_t letter_scan(char32_t letter) {
    static constexpr std::uint8_t scans[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                               49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
    return scans[letter - U'a'];
}

char32_t lower(char32_t c) {
    return (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c;
}

// Appends what a character key with modifiers gives.
void character_key(char32_t c, int modifiers, std::vector<RawKey>& keys) {
    const bool ctrl = modifiers & TERMKEY_KEYMOD_CTRL;
    const bool alt = modifiers & TERMKEY_KEYMOD_ALT;
    if (ctrl && alt) return;
    if (ctrl) {
        // A NUL byte comes as Ctrl-Space; the PC gives Ctrl-2 (0, 3) for it.
        if (c == U' ' || c == U'@' || c == U'2') {
            keys.push_back(extended(3));
        } else if ((c >= 0x40 && c <= 0x5F) || (c >= U'a' && c <= U'z')) {
            keys.push_back(RawKey{static_cast<std::uint8_t>(c & 0x1F), 0});
        }
        return;
    }
    if (alt) {
        const char32_t l = lower(c);
        if (l >= U'a' && l <= U'z') {
            keys.push_back(extended(letter_scan(l)));
        } else if (c >= U'1' && c <= U'9') {
            keys.push_back(extended(static_cast<std::uint8_t>(120 + (c - U'1'))));
        } else if (c == U'0') {
            keys.push_back(extended(129));
        } else if (c == U'-') {
            keys.push_back(extended(130));
        } else if (c == U'=') {
            keys.push_back(extended(131));
        } else if (c == U' ') {
            keys.push_back(RawKey{0x20, 0});
        }
        return;
    }
    if (const auto byte = cp437_byte(c)) keys.push_back(RawKey{*byte, 0});
}

// xterm numbers modified function keys on: Shift +12, Ctrl +24, Alt +48.
void function_key(int number, int modifiers, std::vector<RawKey>& keys) {
    if (modifiers != 0 && number <= 12) {
        if (modifiers == TERMKEY_KEYMOD_SHIFT) {
            number += 12;
        } else if (modifiers == TERMKEY_KEYMOD_CTRL) {
            number += 24;
        } else if (modifiers == TERMKEY_KEYMOD_ALT) {
            number += 48;
        } else {
            return;
        }
    } else if (modifiers != 0) {
        return;
    }
    struct Range {
        int first, last, scan;  // F`first`..F`last` give scan codes from `scan` on
    };
    static constexpr Range ranges[] = {
        {1, 10, 59},  {11, 12, 133}, {13, 22, 84},  {23, 24, 135},
        {25, 34, 94}, {35, 36, 137}, {49, 58, 104}, {59, 60, 139},
    };
    for (const Range& range : ranges) {
        if (number >= range.first && number <= range.last) {
            keys.push_back(extended(static_cast<std::uint8_t>(range.scan + number - range.first)));
            return;
        }
    }
}

// Cursor-block keys: the plain scan code, and the one with Ctrl where the PC has one.
struct BlockKey {
    TermKeySym sym;
    std::uint8_t plain, with_ctrl;
};
constexpr BlockKey block_keys[] = {
    {TERMKEY_SYM_UP, 72, no_key},
    {TERMKEY_SYM_DOWN, 80, no_key},
    {TERMKEY_SYM_LEFT, 75, 115},
    {TERMKEY_SYM_RIGHT, 77, 116},
    // tmux sends ESC [1~ and ESC [4~ for Home and End, which are VT220's Find and Select.
    {TERMKEY_SYM_HOME, 71, 119},
    {TERMKEY_SYM_FIND, 71, 119},
    {TERMKEY_SYM_END, 79, 117},
    {TERMKEY_SYM_SELECT, 79, 117},
    {TERMKEY_SYM_PAGEUP, 73, 132},
    {TERMKEY_SYM_PAGEDOWN, 81, 118},
    {TERMKEY_SYM_INSERT, 82, no_key},
    {TERMKEY_SYM_DELETE, 83, no_key},
};

void symbol_key(TermKeySym sym, int modifiers, std::vector<RawKey>& keys) {
    const bool ctrl = modifiers & TERMKEY_KEYMOD_CTRL;
    const bool alt = modifiers & TERMKEY_KEYMOD_ALT;
    switch (sym) {
        case TERMKEY_SYM_BACKSPACE:
        case TERMKEY_SYM_DEL:
            if (alt && !ctrl) {
                keys.push_back(extended(14));
            } else if (!alt && !ctrl) {
                keys.push_back(RawKey{8, 0});
            }
            return;
        case TERMKEY_SYM_TAB:
            if (modifiers == 0) keys.push_back(RawKey{9, 0});
            if (modifiers == TERMKEY_KEYMOD_SHIFT) keys.push_back(extended(15));
            return;
        case TERMKEY_SYM_ENTER:
            if (!alt) keys.push_back(RawKey{static_cast<std::uint8_t>(ctrl ? 10 : 13), 0});
            return;
        case TERMKEY_SYM_ESCAPE:
            if (modifiers == 0 || modifiers == TERMKEY_KEYMOD_SHIFT) {
                keys.push_back(RawKey{27, 0});
            } else if (modifiers == TERMKEY_KEYMOD_ALT) {
                // ESC ESC: two presses of Esc that came in one read far more often than the
                // Alt-Esc that would send them.
                keys.push_back(RawKey{27, 0});
                keys.push_back(RawKey{27, 0});
            }
            return;
        case TERMKEY_SYM_SPACE:
            character_key(U' ', modifiers, keys);
            return;
        default:
            break;
    }
    if (alt) return;
    for (const BlockKey& key : block_keys) {
        if (key.sym != sym) continue;
        // Shift with a grey cursor key gives the key itself on the PC.
        const std::uint8_t scan = ctrl ? key.with_ctrl : key.plain;
        if (scan != no_key) keys.push_back(extended(scan));
        return;
    }
}

void translate(const TermKeyKey& key, bool utf8, const std::array<char32_t, 128>& upper_half,
               std::vector<RawKey>& keys) {
    switch (key.type) {
        case TERMKEY_TYPE_UNICODE: {
            char32_t c = static_cast<char32_t>(key.code.codepoint);
            if (!utf8 && c >= 0x80 && c <= 0xFF) c = upper_half[c - 0x80];
            if (c != 0) character_key(c, key.modifiers, keys);
            return;
        }
        case TERMKEY_TYPE_FUNCTION:
            function_key(key.code.number, key.modifiers, keys);
            return;
        case TERMKEY_TYPE_KEYSYM:
            symbol_key(key.code.sym, key.modifiers, keys);
            return;
        default:
            // Mouse reports, answers to queries and unknown sequences are no keys.
            return;
    }
}

}  // namespace

KeyDecoder::KeyDecoder(const std::string& terminal, bool utf8,
                       const std::array<char32_t, 128>& upper_half)
    : utf8_(utf8), upper_half_(upper_half) {
    // CTRLC keeps termkey from touching the terminal's signal keys; abstract mode does no I/O.
    const int flags = TERMKEY_FLAG_CONVERTKP | TERMKEY_FLAG_CTRLC | TERMKEY_FLAG_NOTERMIOS |
                      (utf8 ? TERMKEY_FLAG_UTF8 : TERMKEY_FLAG_RAW);
    termkey_ = termkey_new_abstract(terminal.c_str(), flags);
    if (termkey_ == nullptr) termkey_ = termkey_new_abstract("xterm-256color", flags);
    if (termkey_ != nullptr) {
        // The DEL byte is what terminals send for Backspace.
        termkey_set_canonflags(termkey_, termkey_get_canonflags(termkey_) | TERMKEY_CANON_DELBS);
    }
}

KeyDecoder::~KeyDecoder() {
    if (termkey_ != nullptr) termkey_destroy(termkey_);
}

void KeyDecoder::push(std::span<const std::uint8_t> bytes, std::vector<RawKey>& keys) {
    if (termkey_ == nullptr) return;
    while (!bytes.empty()) {
        const std::size_t taken =
            termkey_push_bytes(termkey_, reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (taken == 0 || taken == static_cast<std::size_t>(-1)) {
            // The buffer is full of one unfinished sequence: decode it as it stands.
            force(keys);
            if (termkey_get_buffer_remaining(termkey_) == 0) return;
            continue;
        }
        bytes = bytes.subspan(taken);
        drain(keys);
    }
}

void KeyDecoder::force(std::vector<RawKey>& keys) {
    if (termkey_ == nullptr) return;
    TermKeyKey key;
    while (termkey_getkey_force(termkey_, &key) == TERMKEY_RES_KEY)
        translate(key, utf8_, upper_half_, keys);
    holding_ = false;
}

void KeyDecoder::drain(std::vector<RawKey>& keys) {
    TermKeyKey key;
    TermKeyResult result;
    while ((result = termkey_getkey(termkey_, &key)) == TERMKEY_RES_KEY)
        translate(key, utf8_, upper_half_, keys);
    holding_ = result == TERMKEY_RES_AGAIN;
}

}  // namespace zt::machine
