#pragma once
// What the PC's video and keyboard BIOS gave the program: a text buffer written directly,
// a cursor, and keys as character byte and scan code.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

#include "machine/pc/raw_key.hpp"
#include "machine/pc/text_buffer.hpp"
#include "machine/ports.hpp"

namespace zt::machine {

extern Display display;

// Sends what changed on `display` since the last present to the terminal; nothing when nothing
// changed. Called before every wait (key read or poll, tone wait, key wait, the end).
void present();

class KeyDecoder;
struct GlyphTable;

// What stands behind the display and the keyboard; a test starts clean with `bios = Bios{};`.
struct Bios {
    Display shown;                             // what the console shows, as of the last present
    bool shown_valid = false;                  // false: the next present draws everything
    TerminalSize shown_size;                   // the console's size at the last present
    std::deque<RawKey> keys;                   // decoded and not yet read
    std::deque<RawKey> typed_first;            // given to come before the console's keys
    std::shared_ptr<KeyDecoder> decoder;       // made for xterm-256color and UTF-8 when null
    Instant held_since;                        // when the decoder began holding a partial sequence
    std::shared_ptr<const GlyphTable> glyphs;  // UTF-8 when null
    bool size_told = false;                    // the size notice has been told on standard error
};

extern Bios bios;

// INT 16h 01h: true when a key is waiting; never waits (presents first).
bool key_waiting();
// INT 16h 00h: takes the next key, waiting for it (presents first).
// The console has no Ctrl-Break and never gives 0, 0. When its input ends (the terminal hung
// up) or there is no console at all, no key can come: the process then ends as SIGHUP ends it
// (the termination hook, the terminal restored, the signal's default action).
RawKey read_key();
// Blocks until a key is waiting, without taking it (presents first); ends the process as
// read_key does when no key can come.
void wait_for_key();
// Discards every key typed ahead.
void flush_keys();
// The console's keys start with those of `bytes` (decoded as the console's own), as if they
// had been typed before anything else: none of the console's keys comes between them.
void type_keys_first(std::string_view bytes);

// How many keys the PC's keyboard buffer held (16 words, one always free).
inline constexpr std::size_t type_ahead_keys = 15;
// Takes in every key the console has and, when more than `type_ahead_keys` wait, drops the
// oldest, so that a loop taking one key per pass (the generator, one per tone) never lags
// further behind the keyboard. The PC lost the keys typed into a full buffer instead; here an
// Esc pressed right after a paste comes in the same read as the paste, and must get through.
// Never waits. The line editor reads keys as they come and never calls it: a pasted line stays
// whole.
void bound_type_ahead();

}  // namespace zt::machine
