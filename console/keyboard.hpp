#pragma once
// The Keyboard service: the key reader over the BIOS keys, poll_key, and the text helpers.
#include <cstdint>
#include <optional>

#include "console/text.hpp"

namespace zt {

// A classified key: a character (1..255), an extended key (scan code), or a break.
struct Key {
    enum class Kind : std::uint8_t { character, extended, break_key };
    Kind kind = Kind::character;
    std::uint8_t code = 0;  // the character byte, or the scan code of an extended key
    bool operator==(const Key&) const = default;
};

struct Keyboard {
    bool enhanced_keyboard = false;
    std::optional<Key> lookahead_key;
};

extern Keyboard keyboard;

// True when a key is available (fills lookahead_key); never waits.
bool peek_key();
// The next key, waiting for it.
Key read_key();
// Never waits: empty, one byte (a character), or 0 and the scan code (an extended key).
Text poll_key();
// Blocks until poll_key may have a key to give (spares a spinning poll loop its CPU).
void await_key();

// The one-byte text of `code`; a code outside 0..255 raises error 5.
Text char_text(int code);
// Same length and same bytes.
bool text_equals(const Text& a, const Text& b);
// target := an independent copy of source.
void assign_text(Text& target, const Text& source);

}  // namespace zt
