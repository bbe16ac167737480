/*
 * Checks the code page 437 mapping in both directions: bytes 0x20 to 0xFE and their glyphs are
 * exact inverses, while glyphs of the low control range can be shown but not typed.
 */
#include "machine/terminal/cp437.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zt::machine {
namespace {

TEST(Cp437Test, UpperHalfAndAsciiRoundTrip) {
    std::set<char32_t> seen;
    // 0xFF stays out of the loop because its glyph is a plain space, which already leads back to
    // 0x20.
    for (int byte = 0x20; byte <= 0xFE; ++byte) {
        const char32_t glyph = cp437_glyph(static_cast<std::uint8_t>(byte));
        EXPECT_TRUE(seen.insert(glyph).second) << "byte " << byte << " repeats a glyph";
        EXPECT_EQ(cp437_byte(glyph), std::optional<std::uint8_t>(byte)) << "byte " << byte;
    }
    EXPECT_EQ(cp437_byte(U'\u00A0'), std::optional<std::uint8_t>(0xFF));  // typed no-break space
}

TEST(Cp437Test, BlanksAndTheControlRangeGlyphs) {
    EXPECT_EQ(cp437_glyph(0x00), U' ');
    EXPECT_EQ(cp437_glyph(0xFF), U' ');
    EXPECT_EQ(cp437_glyph(0x01), U'\u263A');
    EXPECT_EQ(cp437_glyph(0x1B), U'\u2190');
    EXPECT_EQ(cp437_glyph(0x7F), U'\u2302');
    EXPECT_EQ(cp437_glyph(0xFE), U'\u25A0');
    // Typed symbols of the control range never turn into control bytes.
    EXPECT_EQ(cp437_byte(U'\u2190'), std::nullopt);
    EXPECT_EQ(cp437_byte(U'\u263A'), std::nullopt);
    EXPECT_EQ(cp437_byte(U'\u20AC'), std::nullopt);
}

}  // namespace
}  // namespace zt::machine
