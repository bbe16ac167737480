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

class KeyDecoder {
  public:
    // `terminal` names the terminfo entry; `utf8` says how characters beyond ASCII arrive.
    // Otherwise a byte from 80h up is the character `upper_half[byte - 0x80]` (0: none).
    explicit KeyDecoder(const std::string& terminal = "xterm-256color", bool utf8 = true,
                        const std::array<char32_t, 128>& upper_half = {});
    ~KeyDecoder();
    KeyDecoder(const KeyDecoder&) = delete;
    KeyDecoder& operator=(const KeyDecoder&) = delete;

    // Decodes `bytes`, appending every complete key to `keys`; keys a PC keyboard cannot give
    // are dropped. Bytes that may begin a longer sequence are held back (see `holding`).
    void push(std::span<const std::uint8_t> bytes, std::vector<RawKey>& keys);
    // True while bytes are held that may still be the start of a sequence (a lone Esc).
    bool holding() const { return holding_; }
    // Decodes the held bytes as they are: called when no more bytes came within the wait.
    void force(std::vector<RawKey>& keys);

  private:
    void drain(std::vector<RawKey>& keys);

    TermKey* termkey_ = nullptr;
    bool utf8_ = true;
    std::array<char32_t, 128> upper_half_{};
    bool holding_ = false;
};

// How long a lone Esc waits for the rest of a sequence before it counts as the Esc key.
inline constexpr int escape_wait_ms = 25;

}  // namespace zt::machine
