/*
 * Holds the console's two line parsers to tables of typed lines and their exact results. The text
 * parser returns an optional, where an empty text is a good item and no value is a refusal. The
 * single parser returns a value and an error code, so its lines are split into those that must
 * give a value with error 0 and those that must give none. The tests share no state, and the last
 * one feeds in very long and binary lines.
 */
#include "console/items.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "compat/cxx20.hpp"

namespace zt {
namespace {

struct TextCase {
    const char* line;
    std::optional<Text> item;  // empty: the line does not parse
};

TEST(TextItem, TakesOneItemOrRefusesTheLine) {
    // A quote counts only as the first character after leading spaces: a"b" keeps both of its
    // quotes, while "ab"c is refused because something other than a space follows the closing one.
    const TextCase cases[] = {
        {" 1 ", "1"},
        {"", ""},
        {"    ", ""},
        {"4", "4"},
        {"hello world  ", "hello world"},
        {"1,2", std::nullopt},
        {",", std::nullopt},
        {"abc,", std::nullopt},
        {"\" 1 \"", " 1 "},
        {"  \"a, b\"  ", "a, b"},
        {"\"a, b", "a, b"},
        {"\"\"", ""},
        {"\"", ""},
        {"\"ab\"c", std::nullopt},
        {"\"ab\",", std::nullopt},
        {"a\"b\"", "a\"b\""},
        {"Q", "Q"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_text_item(c.line), c.item) << "line «" << c.line << "»";
}

TEST(TextItem, KeepsEveryByteOfTheLine) {
    std::string line = "x";
    // Appended as a char, since a literal holding only a zero byte would add nothing. A parser
    // that stopped at the zero would give back just x.
    line += '\0';
    line += "\x01\xfe\xff";
    EXPECT_EQ(parse_text_item(line), line);
}

struct SingleCase {
    const char* line;
    // Compared as bits because == on floats takes -0 and 0 as equal, and the line - must give
    // 80000000 where + gives 00000000.
    std::uint32_t bits;  // the float's bits when the line parses
};

// Expected bits worked out by exact rational arithmetic: the decimal value rounded to a
// 64-bit mantissa, then to 53 bits, then to 24, each to nearest-even.
TEST(SingleItem, ConvertsToTheExactSingleBits) {
    // Missing parts count as zero: 1e reads as 1 and e5 as 0. Based digits that fit in 16 bits are
    // taken as signed, so &HFFFF is -1, while &H10000 needs a 17th bit and is 65536.
    const SingleCase cases[] = {
        {"440", 0x43DC0000},
        {"440.7", 0x43DC599A},
        {" 1e3", 0x447A0000},
        {"-5", 0xC0A00000},
        {"1e5", 0x47C35000},
        {"", 0x00000000},
        {"   ", 0x00000000},
        {"4 40", 0x43DC0000},
        {" 4 4 0 . 7 ", 0x43DC599A},
        {"- 5", 0xC0A00000},
        {"e5", 0x00000000},
        {"1e", 0x3F800000},
        {"1E+3", 0x447A0000},
        {"1D3", 0x447A0000},
        {"1d-1", 0x3DCCCCCD},
        {".1", 0x3DCCCCCD},
        {"+.5e+1", 0x40A00000},
        {"1.5", 0x3FC00000},
        {".", 0x00000000},
        {"+", 0x00000000},
        {"-", 0x80000000},
        {"00000000000000000000000000000000001", 0x3F800000},
        {"0.00000000000000000000000000000000000000000000000000000001e50", 0x358637BD},
        {"3.4028235e38", 0x7F7FFFFF},
        {"1.1754943e-38", 0x00800000},
        {"1e-45", 0x00000001},
        {"1e-50", 0x00000000},
        {"1e-400", 0x00000000},
        {"0e999999999999", 0x00000000},
        {"1e38", 0x7E967699},
        {".333333333333333333", 0x3EAAAAAB},
        {"2147483647", 0x4F000000},
        // Double rounding: just above a midpoint of two singles, but within half a double
        // step of it, so the double lands on the midpoint and the single rounds to even.
        {"1.00000005960464488", 0x3F800000},
        {"1.00000005960464478", 0x3F800000},
        // The 19th and later significant digits are dropped: all of them would round up.
        {"1.00000005960464488999", 0x3F800000},
        {"123456789012345678999", 0x60D629D4},
        // Type marks.
        {"5!", 0x40A00000},
        {"5#", 0x40A00000},
        {"5 %", 0x40A00000},
        {"32767%", 0x46FFFE00},
        {"-32768%", 0xC7000000},
        {"2147483647&", 0x4F000000},
        {"-2147483648&", 0xCF000000},
        {"1.5!", 0x3FC00000},
        {"1e3#", 0x447A0000},
        // Hexadecimal and octal.
        {"&H1B8", 0x43DC0000},
        {"&h1b8", 0x43DC0000},
        {"  &H1B8  ", 0x43DC0000},
        {"&HFFFF", 0xBF800000},
        {"&H8000", 0xC7000000},
        {"&H7FFF", 0x46FFFE00},
        {"&H10000", 0x47800000},
        {"&HFFFFFFFF", 0xBF800000},
        {"&H80000000", 0xCF000000},
        {"&H", 0x00000000},
        {"&O17", 0x41700000},
        {"&o17", 0x41700000},
        {"&17", 0x41700000},
        {"&", 0x00000000},
        {"&H1B8%", 0x43DC0000},
        {"&H10000&", 0x47800000},
        {"&H10!", 0x41800000},
    };
    for (const auto& c : cases) {
        const SingleItem item = parse_single_item(c.line);
        // Ends the test at the first line that does not parse, since the checks below read through
        // the optional.
        ASSERT_TRUE(item.value.has_value()) << "line «" << c.line << "»";
        EXPECT_EQ(zt::bit_cast<std::uint32_t>(*item.value), c.bits)
            << "line «" << c.line << "» gave " << *item.value;
        EXPECT_EQ(item.error, 0);
    }
}

struct FailureCase {
    const char* line;
    std::uint16_t error;  // 0: a plain "Redo from start"
};

TEST(SingleItem, RefusesBadLinesWithTheirError) {
    // Form is judged before size: 1e39x gets 0 for its bad character, though 1E39 alone is an
    // overflow. An integer mark refuses a point or an exponent even when the value is whole, as in
    // 1.0& and 1e2%. At the limits, 32768% fails where -32768% reads, and 3.4028236e38 overflows
    // where 3.4028235e38 is still a single.
    const FailureCase cases[] = {
        {"abc", 0},
        {"12abc", 0},
        {"1,2", 0},
        {",", 0},
        {"1.2.3", 0},
        {"5!!", 0},
        {"5%!", 0},
        {"1e5e5", 0},
        {"&H1 2", 0},
        {"&HG", 0},
        {"&O8", 0},
        {"&18", 0},
        {"-&H10", 0},
        {"1e39x", 0},
        {"\"1\"", 0},
        {"5.5%", error_type_mismatch},
        {"5.%", error_type_mismatch},
        {"1e2%", error_type_mismatch},
        {"1e%", error_type_mismatch},
        {"32768%", error_type_mismatch},
        {"-32769%", error_type_mismatch},
        {"2147483648&", error_type_mismatch},
        {"1.0&", error_type_mismatch},
        {"&H10000%", error_type_mismatch},
        {"1E39", error_overflow},
        {"-1E39", error_overflow},
        {"1E400", error_overflow},
        {"3.4028236e38", error_overflow},
        {"1e308", error_overflow},
        {"1e309", error_overflow},
        {"1e999999999999999999999", error_overflow},
        {"&H100000000", error_overflow},
    };
    for (const auto& c : cases) {
        const SingleItem item = parse_single_item(c.line);
        // The message reads the optional only when this check fails, which is when it holds a
        // value.
        EXPECT_FALSE(item.value.has_value()) << "line «" << c.line << "» gave " << *item.value;
        EXPECT_EQ(item.error, c.error) << "line «" << c.line << "»";
    }
}

TEST(SingleItem, SurvivesHostileLines) {
    std::string zeros(100000, '0');
    EXPECT_EQ(parse_single_item(zeros).value, 0.0f);
    EXPECT_EQ(parse_single_item("1" + zeros).error, error_overflow);
    // The only non-zero digit stands 100001 places after the point, so the value rounds to zero
    // without an error.
    EXPECT_EQ(parse_single_item("." + zeros + "1").value, 0.0f);
    std::string garbage;
    for (int b = 0; b < 256; ++b)
        garbage += static_cast<char>(b);
    EXPECT_FALSE(parse_single_item(garbage).value.has_value());
    EXPECT_FALSE(parse_single_item(std::string(1, '\0')).value.has_value());
    // 5000 hex digits make 20000 bits against the 32 that fit. Only the refusal is checked, not
    // its error code.
    EXPECT_FALSE(parse_single_item("&H" + std::string(5000, 'F')).value.has_value());
}

}  // namespace
}  // namespace zt
