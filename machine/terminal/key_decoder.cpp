#include "machine/terminal/key_decoder.hpp"

#include <termkey.h>

#include <algorithm>
#include <string_view>

#include "machine/pc/raw_key.hpp"
#include "machine/terminal/cp437.hpp"
#include "machine/terminal/terminal_kind.hpp"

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
        // The keypad's Enter in application mode (ESC O M): terminfo's kent names it Enter, and
        // without a terminfo entry (the browser's decoder has none) libtermkey calls it KPEnter.
        case TERMKEY_SYM_KPENTER:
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
        case TERMKEY_SYM_SUSPEND:
            // The Linux console's terminfo entry names the byte 1Ah its Suspend key (kspd).
            if (modifiers == 0) keys.push_back(RawKey{26, 0});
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

void translate(const TermKeyKey& key, std::vector<RawKey>& keys) {
    switch (key.type) {
        case TERMKEY_TYPE_UNICODE:
            character_key(static_cast<char32_t>(key.code.codepoint), key.modifiers, keys);
            return;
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

constexpr std::uint8_t esc = 0x1B;
constexpr char32_t largest_code_point = 0x10FFFF;

// Whether CSI `parameters` `final` is a key sequence that libtermkey decodes soundly: the cursor
// and SS3-style keys (CSI 1;5D), the VT220 keys (CSI 3~) and CSI u, with at most two decimal
// parameters, the second a modifier code. That keeps out private markers, sub-parameters,
// answers to queries and numbers libtermkey cannot hold.
bool decodable_csi(std::span<const std::uint8_t> parameters, std::uint8_t final) {
    constexpr std::string_view cursor_finals = "ABCDEFHPQRSZ";
    const bool numbered = final == '~' || final == 'u';
    if (!numbered && cursor_finals.find(static_cast<char>(final)) == std::string_view::npos) {
        return false;
    }
    std::uint32_t values[2] = {0, 0};
    bool given[2] = {false, false};
    std::size_t index = 0;
    for (const std::uint8_t byte : parameters) {
        if (byte == ';') {
            if (++index == 2) return false;
        } else if (byte >= '0' && byte <= '9') {
            values[index] = values[index] * 10 + (byte - '0');
            if (values[index] > largest_code_point) return false;
            given[index] = true;
        } else {
            return false;
        }
    }
    if (numbered && !given[0]) return false;
    // CSI 27;m;c~ is xterm's modifyOtherKeys, never asked for; libtermkey reads its third
    // parameter even when it is missing, from whatever its stack held.
    if (final == '~' && values[0] == 27) return false;
    // Modifier codes are 1 + the bits (Shift 1, Alt 2, Ctrl 4, and five more in CSI u).
    return !given[1] || (values[1] >= 1 && values[1] <= 256);
}

}  // namespace

bool KeyDecoder::undecided() const {
    switch (stage_) {
        case Stage::escape:
        case Stage::ss3:
            return true;
        case Stage::csi:
            // ESC [ alone is also Alt-[.
            return sequence_length_ == 2 && !malformed_;
        default:
            return false;
    }
}

KeyDecoder::KeyDecoder(const std::string& terminal, bool utf8,
                       const std::array<char32_t, 128>& upper_half)
    : kind_(&terminal_kind(terminal.c_str())),
      upper_half_(upper_half),
      utf8_(utf8),
      // Mouse reports are never asked for; where CSI M is a key of the terminal's own, it is
      // decoded as one.
      mouse_reports_(xterm_form(*kind_, "\x1b[M").empty()) {
    // CTRLC keeps termkey from touching the terminal's signal keys; abstract mode does no I/O.
    // Bytes from 80h up never reach it (see `take`), so its own character decoding is unused.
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
    for (const std::uint8_t byte : bytes)
        take(byte, keys);
}

void KeyDecoder::force(std::vector<RawKey>& keys) {
    if (stage_ == Stage::escape) decode_frame(std::span(sequence_.data(), sequence_length_), keys);
    if (stage_ == Stage::ss3) decode_held_ss3(keys);
    stage_ = Stage::ground;
}

// ESC O, and the digit after it if one came, as the keys they are without a final byte:
// Alt-O and the digit.
void KeyDecoder::decode_held_ss3(std::vector<RawKey>& keys) {
    decode_frame(std::span(sequence_.data(), 2), keys);
    if (sequence_length_ == 3) decode_frame(std::span(sequence_.data() + 2, 1), keys);
}

// One byte through the framing. A byte that breaks off a sequence or character drops what came
// before it and is then taken afresh, so a stray byte costs at most the sequence it broke.
void KeyDecoder::take(std::uint8_t byte, std::vector<RawKey>& keys) {
    switch (stage_) {
        case Stage::ground:
            break;
        case Stage::escape:
            if (byte == '[' || byte == 'O') {
                sequence_[sequence_length_++] = byte;
                malformed_ = false;
                stage_ = byte == '[' ? Stage::csi : Stage::ss3;
                return;
            }
            if (byte == esc) {
                // Two Escs: the first was pressed alone, the second may begin a sequence.
                decode_frame(std::span(sequence_.data(), 1), keys);
                return;
            }
            stage_ = Stage::ground;
            if (byte < 0x80) {
                // Alt with an ASCII key. ESC P and ESC ] would begin control strings in
                // libtermkey; no terminal sends those unasked, so the frame is forced as Alt.
                sequence_[sequence_length_++] = byte;
                decode_frame(std::span(sequence_.data(), sequence_length_), keys);
            } else if (utf8_) {
                start_character(byte, true);
            }
            // Alt with a character beyond ASCII is no PC key: both are dropped.
            return;
        case Stage::ss3:
            if (sequence_length_ == 2 && byte >= '1' && byte <= '9') {
                // konsole puts the modifier code between SS3 and the final (ESC O 5 P, Ctrl-F1).
                sequence_[sequence_length_++] = byte;
                return;
            }
            stage_ = Stage::ground;
            if (byte >= 0x40 && byte <= 0x7E) {
                sequence_[sequence_length_++] = byte;
                decode_sequence(keys);
                return;
            }
            // ESC O and then no final byte: Alt-O, followed by keys of their own.
            decode_held_ss3(keys);
            break;
        case Stage::csi:
            if (byte == '[' && sequence_length_ == 2) {
                sequence_[sequence_length_++] = byte;
                stage_ = Stage::console_function;
                return;
            }
            if (byte == '$' && !malformed_ && sequence_length_ > 2 &&
                std::all_of(sequence_.begin() + 2, sequence_.begin() + sequence_length_,
                            [](std::uint8_t b) { return b >= '0' && b <= '9'; })) {
                // A '$' is an intermediate byte in ECMA-48, but rxvt ends its Shift keys with it
                // right after the key's number (CSI 7 $); the replies to a mode query, the one
                // input with a real '$' intermediate, carry two numbers (CSI 1 ; 2 $ y).
                take_csi_final(byte, keys);
                return;
            }
            if (byte >= 0x20 && byte <= 0x3F) {
                // Intermediate bytes (20h-2Fh) are in no key's sequence.
                if (byte < 0x30 || sequence_length_ == sequence_.size()) {
                    malformed_ = true;
                } else {
                    sequence_[sequence_length_++] = byte;
                }
                return;
            }
            if (byte >= 0x40 && byte <= 0x7E) {
                take_csi_final(byte, keys);
                return;
            }
            // A control or 8-bit byte breaks the sequence off (as ESC, CAN and SUB do in a
            // terminal's own parser).
            stage_ = Stage::ground;
            break;
        case Stage::console_function:
            stage_ = Stage::ground;
            if (byte >= 0x40 && byte <= 0x7E) {
                sequence_[sequence_length_++] = byte;
                decode_sequence(keys);
                return;
            }
            break;
        case Stage::mouse:
            if (--mouse_bytes_left_ == 0) stage_ = Stage::ground;
            return;
        case Stage::character:
            if (byte >= next_low_ && byte <= next_high_) {
                character_ = (character_ << 6) | (byte & 0x3F);
                next_low_ = 0x80;
                next_high_ = 0xBF;
                if (--continuation_left_ == 0) {
                    stage_ = Stage::ground;
                    if (!alt_character_) character_key(character_, 0, keys);
                }
                return;
            }
            stage_ = Stage::ground;
            break;
    }
    if (byte == esc) {
        sequence_[0] = esc;
        sequence_length_ = 1;
        stage_ = Stage::escape;
    } else if (byte < 0x80) {
        decode_frame(std::span(&byte, 1), keys);
    } else if (!utf8_) {
        // The locale's table: C1 controls map to no character code page 437 has.
        if (const char32_t c = upper_half_[byte - 0x80]; c != 0) character_key(c, 0, keys);
    } else {
        // In UTF-8 a byte 80h-9Fh is no C1 control (nor a CSI) but a stray continuation byte.
        start_character(byte, false);
    }
}

void KeyDecoder::take_csi_final(std::uint8_t byte, std::vector<RawKey>& keys) {
    stage_ = Stage::ground;
    if (malformed_) return;
    if (sequence_length_ == 2 && byte == 'M' && mouse_reports_) {
        // A mouse report: CSI M and three bytes of button and position, none of them a key.
        stage_ = Stage::mouse;
        mouse_bytes_left_ = 3;
        return;
    }
    if (sequence_length_ == sequence_.size()) return;
    sequence_[sequence_length_++] = byte;
    decode_sequence(keys);
}

// Decodes the whole sequence in `sequence_`, in xterm's form where another terminal's form has
// one; a CSI only when libtermkey decodes it soundly.
void KeyDecoder::decode_sequence(std::vector<RawKey>& keys) {
    const std::span<const std::uint8_t> held(sequence_.data(), sequence_length_);
    const std::string alias = xterm_form(
        *kind_, std::string_view(reinterpret_cast<const char*>(held.data()), held.size()));
    const std::span<const std::uint8_t> frame =
        alias.empty()
            ? held
            : std::span(reinterpret_cast<const std::uint8_t*>(alias.data()), alias.size());
    if (frame[1] == '[' &&
        !decodable_csi(frame.subspan(2, frame.size() - 3), frame[frame.size() - 1])) {
        return;
    }
    decode_frame(frame, keys);
}

// Starts the UTF-8 character that `lead` begins; an invalid lead byte is dropped.
void KeyDecoder::start_character(std::uint8_t lead, bool alt) {
    next_low_ = 0x80;
    next_high_ = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation_left_ = 1;
        character_ = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation_left_ = 2;
        character_ = lead & 0x0F;
        if (lead == 0xE0) next_low_ = 0xA0;
        if (lead == 0xED) next_high_ = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation_left_ = 3;
        character_ = lead & 0x07;
        if (lead == 0xF0) next_low_ = 0x90;
        if (lead == 0xF4) next_high_ = 0x8F;
    } else {
        return;
    }
    alt_character_ = alt;
    stage_ = Stage::character;
}

// Hands libtermkey one whole frame and takes the key it makes, if the frame made exactly one;
// its buffer is left empty, so nothing carries over from one frame to the next.
void KeyDecoder::decode_frame(std::span<const std::uint8_t> frame, std::vector<RawKey>& keys) {
    if (termkey_ == nullptr) return;
    termkey_push_bytes(termkey_, reinterpret_cast<const char*>(frame.data()), frame.size());
    TermKeyKey key{};
    TermKeyResult result = termkey_getkey(termkey_, &key);
    if (result == TERMKEY_RES_AGAIN) {
        key = TermKeyKey{};
        result = termkey_getkey_force(termkey_, &key);
    }
    const bool whole = termkey_get_buffer_remaining(termkey_) == termkey_get_buffer_size(termkey_);
    if (whole) {
        if (result == TERMKEY_RES_KEY) translate(key, keys);
        return;
    }
    TermKeyKey rest{};
    while (termkey_getkey_force(termkey_, &rest) == TERMKEY_RES_KEY) {
    }
}

}  // namespace zt::machine
