/*
 * Turns raw BIOS keys into classified ones and hands them out through a one-key lookahead in the
 * shared keyboard object. peek_key fills that slot without waiting, and read_key empties it before
 * it asks the BIOS again, so a peeked key is not lost. poll_key uses the pair to give a key as
 * text, and takes a byte of standard input instead when that is redirected.
 */
#include "console/keyboard.hpp"

#include <optional>

#include "console/screen.hpp"
#include "machine/bios.hpp"
#include "machine/dos.hpp"
#include "runtime/errors.hpp"
#include "runtime/lifecycle.hpp"

namespace zt {

Keyboard keyboard;

namespace {

// The extended keys that the reader passes on; the BIOS reports more, which nobody reads.
bool known_scan_code(std::uint8_t s) {
    return s == 3 || s == 15 || (s >= 16 && s <= 25) || (s >= 30 && s <= 38) ||
           (s >= 44 && s <= 50) || (s >= 59 && s <= 68) || (s >= 71 && s <= 73) || s == 75 ||
           s == 77 || (s >= 79 && s <= 83) || (s >= 84 && s <= 140);
}

std::optional<Key> classify(machine::RawKey raw) {
    if (raw.character == 0 && raw.scan == 0) return Key{Key::Kind::break_key, 0};
    // On an enhanced keyboard the bytes 224 and 240 mark an extended key just as 0 does, so the
    // scan code counts; otherwise they are plain characters.
    const bool extended = raw.character == 0 || (keyboard.enhanced_keyboard &&
                                                 (raw.character == 224 || raw.character == 240));
    if (extended) {
        if (!known_scan_code(raw.scan)) return std::nullopt;
        return Key{Key::Kind::extended, raw.scan};
    }
    if (raw.character == 253) return std::nullopt;
    return Key{Key::Kind::character, raw.character};
}

}  // namespace

bool peek_key() {
    if (keyboard.lookahead_key) return true;
    if (!machine::key_waiting()) return false;
    // The raw key is taken from the BIOS here, so one that classify rejects is dropped and the
    // answer is false.
    keyboard.lookahead_key = classify(machine::read_key());
    return keyboard.lookahead_key.has_value();
}

Key read_key() {
    if (keyboard.lookahead_key) {
        const Key key = *keyboard.lookahead_key;
        keyboard.lookahead_key.reset();
        return key;
    }
    for (;;) {
        if (const auto key = classify(machine::read_key())) return *key;
    }
}

Text poll_key() {
    if (screen.stdin_redirected) {
        std::uint8_t byte = 0;
        if (!machine::read_stdin_byte(byte)) end_program();
        return Text(1, static_cast<char>(byte));
    }
    // Keys come faster than a polling loop takes them (a paste, a held key's repeat); at most as
    // many as the PC's buffer held wait for it.
    machine::bound_type_ahead();
    // peek_key has filled the lookahead, so read_key cannot block here; a break key is swallowed
    // and the loop looks for another.
    while (peek_key()) {
        const Key key = read_key();
        switch (key.kind) {
            case Key::Kind::character:
                return Text(1, static_cast<char>(key.code));
            case Key::Kind::extended:
                return Text{'\0', static_cast<char>(key.code)};
            case Key::Kind::break_key:
                break;
        }
    }
    return {};
}

void await_key() {
    if (screen.stdin_redirected || keyboard.lookahead_key) return;
    machine::wait_for_key();
}

Text char_text(int code) {
    if (code < 0 || code > 255) raise_error(5);
    return Text(1, static_cast<char>(code));
}

bool text_equals(const Text& a, const Text& b) {
    return a.size() == b.size() && a == b;
}

void assign_text(Text& target, const Text& source) {
    if (&target == &source) return;
    target = source;
}

}  // namespace zt
