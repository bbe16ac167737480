#pragma once
// IBM's glyph table for code page 437: what each of the 256 character bytes looks like.
#include <cstdint>
#include <optional>

namespace zt::machine {

// The Unicode character that shows byte `byte`; 00h, 20h and FFh show blank (a space).
char32_t cp437_glyph(std::uint8_t byte);

// The byte whose glyph is `character`, for typed characters: ASCII and the upper half
// (7Fh-FFh) only, so that a typed symbol such as U+2190 never arrives as the control byte 1Bh.
std::optional<std::uint8_t> cp437_byte(char32_t character);

}  // namespace zt::machine
