#pragma once
// Terminal input bytes to the keys the PC's keyboard BIOS would deliver (character byte and
// scan code), through libtermkey in abstract mode: it knows terminfo and xterm's encodings.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct TermKey;

namespace zt::machine {

struct RawKey;
struct TerminalKind;

class KeyDecoder {
  public:
    // `terminal` names the terminfo entry and the kind whose own sequences are read too;
    // `utf8` says how characters beyond ASCII arrive.
    // Otherwise a byte from 80h up is the character `upper_half[byte - 0x80]` (0: none).
    explicit KeyDecoder(const std::string& terminal = "xterm-256color", bool utf8 = true,
                        const std::array<char32_t, 128>& upper_half = {});
    ~KeyDecoder();
    KeyDecoder(const KeyDecoder&) = delete;
    KeyDecoder& operator=(const KeyDecoder&) = delete;

    // Decodes `bytes`, appending every complete key to `keys`; keys a PC keyboard cannot give
    // and malformed sequences are dropped. Bytes that may begin a longer sequence are held back
    // (see `holding`). The keys do not depend on how the bytes were cut into calls.
    void push(std::span<const std::uint8_t> bytes, std::vector<RawKey>& keys);
    // True while bytes are held: the start of a sequence, or of a character.
    bool holding() const { return stage_ != Stage::ground; }
    // True while the held bytes may be a key of their own as well as the start of a sequence
    // (Esc, ESC [, ESC O): only a wait tells them apart. Anything else held is a sequence or a
    // character under way, which is framed to its end however long it is and however slowly
    // it comes; a byte that cannot continue it breaks it off.
    bool undecided() const;
    // Decodes the held bytes as they are, called when no more bytes came within the wait (or
    // the input ended): a lone Esc is the Esc key, ESC O is Alt-O, an unfinished sequence or
    // character is dropped.
    void force(std::vector<RawKey>& keys);

  private:
    // Where the bytes so far stand. Only whole, well-formed sequences of the forms libtermkey
    // decodes correctly ever reach it: it reads out of bounds on CSI intermediates and huge
    // numbers, returns fields it never set for private markers, and takes a raw C1 byte for a
    // CSI.
    // `console_function` follows ESC [ [, the Linux console's F1-F5.
    enum class Stage { ground, escape, ss3, csi, console_function, mouse, character };

    void take(std::uint8_t byte, std::vector<RawKey>& keys);
    void take_csi_final(std::uint8_t byte, std::vector<RawKey>& keys);
    void decode_sequence(std::vector<RawKey>& keys);
    void decode_held_ss3(std::vector<RawKey>& keys);
    void start_character(std::uint8_t lead, bool alt);
    void decode_frame(std::span<const std::uint8_t> frame, std::vector<RawKey>& keys);

    const TerminalKind* kind_;
    TermKey* termkey_ = nullptr;
    std::array<char32_t, 128> upper_half_{};
    bool utf8_ = true;
    bool mouse_reports_ = true;
    Stage stage_ = Stage::ground;
    // The escape sequence as far as it came, introducer included; `malformed_` once it can no
    // longer be a key (it is then consumed to its end and dropped).
    std::array<std::uint8_t, 20> sequence_{};
    std::size_t sequence_length_ = 0;
    bool malformed_ = false;
    int mouse_bytes_left_ = 0;
    // A UTF-8 character under way: its bits so far, the bytes still to come and the range the
    // next one must lie in (which rules out overlong forms, surrogates and values past 10FFFFh).
    char32_t character_ = 0;
    int continuation_left_ = 0;
    std::uint8_t next_low_ = 0x80, next_high_ = 0xBF;
    bool alt_character_ = false;
};

// How long a lone Esc waits for the rest of a sequence before it counts as the Esc key. Over
// ssh a terminal's sequence comes split into packets tens of milliseconds apart; a person
// hardly notices 50 ms between pressing Esc and seeing it act.
inline constexpr int escape_wait_ms = 50;

}  // namespace zt::machine
