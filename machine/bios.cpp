#include "machine/bios.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "machine/notices.hpp"
#include "machine/terminal/key_decoder.hpp"
#include "machine/terminal/renderer.hpp"
#include "machine/terminal/terminal.hpp"

namespace zt::machine {

Display display;
Bios bios;

namespace {

constexpr auto escape_wait = std::chrono::milliseconds(escape_wait_ms);

Instant now() {
    return clock != nullptr ? clock->now() : std::chrono::steady_clock::now();
}

const GlyphTable& glyphs() {
    static const GlyphTable utf8 = utf8_glyphs();
    return bios.glyphs ? *bios.glyphs : utf8;
}

KeyDecoder& decoder() {
    if (!bios.decoder) bios.decoder = std::make_shared<KeyDecoder>();
    return *bios.decoder;
}

[[noreturn]] void console_hung_up() {
    end_by_signal(SIGHUP);
}

enum class Fill { bytes, nothing, ended };

// Reads what the console sends until `deadline` and decodes it into `bios.keys`.
Fill fill_keys(Instant deadline) {
    std::uint8_t buffer[512];
    const long count = console->read_until(buffer, deadline);
    if (count < 0) return Fill::ended;
    if (count == 0) return Fill::nothing;
    std::vector<RawKey> keys;
    KeyDecoder& keys_decoder = decoder();
    keys_decoder.push(std::span(buffer, static_cast<std::size_t>(count)), keys);
    // The wait for the rest of a sequence runs from the last byte that came.
    if (keys_decoder.undecided()) bios.held_since = now();
    bios.keys.insert(bios.keys.end(), keys.begin(), keys.end());
    return Fill::bytes;
}

void force_held_keys() {
    std::vector<RawKey> keys;
    decoder().force(keys);
    bios.keys.insert(bios.keys.end(), keys.begin(), keys.end());
}

bool escape_wait_over() {
    return decoder().undecided() && now() >= bios.held_since + escape_wait;
}

// Takes in what the console has right now, and a held Esc once its wait is over; never waits.
// False when the console's input has ended.
bool take_waiting_bytes() {
    Fill fill;
    while ((fill = fill_keys(now())) == Fill::bytes) {
    }
    if (escape_wait_over()) force_held_keys();
    return fill != Fill::ended;
}

// Blocks in the console's read, never spinning, until a decoded key is waiting.
void wait_until_key() {
    if (console == nullptr) console_hung_up();
    while (bios.keys.empty()) {
        const bool undecided = decoder().undecided();
        const Fill fill = fill_keys(undecided ? bios.held_since + escape_wait : forever);
        if (fill == Fill::ended) {
            if (decoder().holding()) force_held_keys();
            if (bios.keys.empty()) console_hung_up();
        } else if (fill == Fill::nothing) {
            if (console_modes.resized) present();
            if (escape_wait_over()) force_held_keys();
        }
    }
}

// Keeps where the end puts the cursor, in a form the end by a signal can write as it is; and
// tells the size notice, once, the first time it is shown.
void keep_end_position(TerminalSize size) {
    const View view = view_for(display, size);
    if (view.notice_row != 0 && !bios.size_told) {
        bios.size_told = true;
        notice(size_notice_text(size));
    }
    const std::string position = end_position(display, view);
    console_modes.end_position_bytes = 0;
    const std::size_t count = std::min(position.size(), sizeof console_modes.end_position);
    std::copy_n(position.data(), count, console_modes.end_position);
    console_modes.end_position_always = view.notice_row != 0 ? 1 : 0;
    console_modes.end_position_bytes = static_cast<std::sig_atomic_t>(count);
}

// Cell by cell, a comparison of the grid cost as much as the diff it saves: the grid's 4000
// bytes at once instead.
bool same_display(const Display& a, const Display& b) {
    static_assert(sizeof(Cell) == 2 && std::is_trivially_copyable_v<Cell>);
    return a.cursor_row == b.cursor_row && a.cursor_col == b.cursor_col &&
           a.cursor_shape == b.cursor_shape &&
           std::memcmp(a.cells.data(), b.cells.data(), sizeof a.cells) == 0;
}

}  // namespace

void present() {
    if (console == nullptr) return;
    // Until console_setup the terminal is still the shell's: an end that comes that early (a
    // standard output that fails under NO87's text) must not draw the grid on it.
    if (console_modes.fd >= 0 && !console_modes.saved) return;
    // Stopped and continued in the background: the terminal is the shell's until the program
    // is in the foreground again, and then it is drawn whole.
    if (console_modes.changed == 3) return;
    if (console_modes.resized) {
        console_modes.resized = 0;
        bios.shown_valid = false;
    }
    const TerminalSize size = console->size();
    if (!(size == bios.shown_size)) bios.shown_valid = false;
    // The generator clears and prints its unchanged value line at every pass and presents twice
    // a pass: diffing the whole grid each time was nine tenths of the main thread's work at
    // rest (callgrind), for no byte. A grid as shown is left as it is.
    if (bios.shown_valid && same_display(display, bios.shown)) return;
    std::string bytes;
    render(bios.shown_valid ? &bios.shown : nullptr, display, size, glyphs(), bytes,
           console_kind());
    if (!bytes.empty()) {
        console->write_all(bytes);
        if (console->failure() != 0) console_hung_up();
        keep_end_position(size);
    }
    bios.shown = display;
    bios.shown_valid = true;
    bios.shown_size = size;
}

namespace {

// The keys typed first go into the keys one at a time, and the console is not read while any
// is left. True while there are such keys.
bool feed_typed_first() {
    if (bios.typed_first.empty()) return false;
    if (bios.keys.empty()) {
        bios.keys.push_back(bios.typed_first.front());
        bios.typed_first.pop_front();
    }
    return true;
}

}  // namespace

void type_keys_first(std::string_view bytes) {
    std::vector<RawKey> keys;
    decoder().push(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                   keys);
    if (decoder().holding()) decoder().force(keys);
    bios.typed_first.insert(bios.typed_first.end(), keys.begin(), keys.end());
}

bool key_waiting() {
    present();
    if (feed_typed_first() || !bios.keys.empty()) return true;
    if (console == nullptr) return false;
    if (!take_waiting_bytes() && bios.keys.empty()) console_hung_up();
    return !bios.keys.empty();
}

RawKey read_key() {
    present();
    if (!feed_typed_first()) wait_until_key();
    const RawKey key = bios.keys.front();
    bios.keys.pop_front();
    return key;
}

void wait_for_key() {
    present();
    if (!feed_typed_first()) wait_until_key();
}

void bound_type_ahead() {
    if (console == nullptr || !bios.typed_first.empty()) return;
    // An ended input is found by the poll that follows, which has no key left to give.
    take_waiting_bytes();
    while (bios.keys.size() > type_ahead_keys)
        bios.keys.pop_front();
}

void flush_keys() {
    if (console != nullptr) {
        Fill fill;
        while ((fill = fill_keys(now())) == Fill::bytes) {
        }
        if (decoder().holding()) force_held_keys();
    }
    bios.keys.clear();
    bios.typed_first.clear();
}

}  // namespace zt::machine
