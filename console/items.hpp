#pragma once
// The two item parsers of line input: a typed line to a text item or to a single-precision
// number, or a failure that may carry the run-time error the conversion met.
#include <cstdint>
#include <optional>
#include <string_view>

#include "console/text.hpp"

namespace zt {

inline constexpr std::uint16_t error_overflow = 6;
inline constexpr std::uint16_t error_type_mismatch = 13;

struct SingleItem {
    std::optional<float> value;  // empty: the line does not parse
    std::uint16_t error = 0;     // when it does not: the run-time error met, or 0 for none
};

// One text item: a quoted text kept as typed, or the line up to a comma with trailing spaces
// removed; empty when the line holds anything beyond the one item.
std::optional<Text> parse_text_item(std::string_view line);

// One number: &H hexadecimal, &O or & octal, or decimal with sign, point, exponent and type
// mark; spaces inside a decimal number are ignored. Overflow and Type mismatch come back as
// errors.
SingleItem parse_single_item(std::string_view line);

}  // namespace zt
