// The single item parser. The first byte picks the kind of line:
//  - an arbitrary line (at most 255 bytes): a value is finite and comes without an error, an
//    error is Overflow or Type mismatch, and spaces before or after the line change nothing;
//  - a single (the next four bytes) written with nine significant digits, in a form the other
//    bits choose (E or D in either case, a plus sign, a mark ! or #, spaces between the
//    characters): it reads back as exactly that single;
//  - a 32-bit pattern written as &H, &O or & digits, with or without a % or & mark: it reads
//    back as that number taken as signed 16 bits when it fits, else as signed 32 bits, and a
//    mark it does not fit is a Type mismatch.
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "console/items.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace zt {
namespace {

bool same_item(const SingleItem& a, const SingleItem& b) {
    if (a.error != b.error || a.value.has_value() != b.value.has_value()) return false;
    return !a.value ||
           std::bit_cast<std::uint32_t>(*a.value) == std::bit_cast<std::uint32_t>(*b.value);
}

std::string shown_item(const SingleItem& item) {
    char text[64];
    if (item.value) {
        std::snprintf(text, sizeof text, "value %.9g (%08" PRIX32 ")",
                      static_cast<double>(*item.value), std::bit_cast<std::uint32_t>(*item.value));
    } else {
        std::snprintf(text, sizeof text, "refused, error %u", static_cast<unsigned>(item.error));
    }
    return text;
}

void arbitrary_line(std::string_view line) {
    const SingleItem item = parse_single_item(line);
    const std::string context = std::string(line) + " -> " + shown_item(item);
    fuzz_check(item.error == 0 || item.error == error_overflow || item.error == error_type_mismatch,
               "only Overflow or Type mismatch", context);
    if (item.value) {
        fuzz_check(item.error == 0, "no error with a value", context);
        fuzz_check(std::isfinite(*item.value), "a finite value", context);
    }
    const std::string padded = "  " + std::string(line) + "  ";
    fuzz_check(same_item(parse_single_item(padded), item), "spaces around the line change nothing",
               context);
}

void written_single(std::uint32_t bits, std::uint8_t form) {
    const float value = std::bit_cast<float>(bits);
    if (!std::isfinite(value)) return;
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.9g", static_cast<double>(value));
    std::string line;
    if ((form & 1) && !std::signbit(value)) line += '+';
    for (const char c : std::string_view(printed)) {
        char written = c;
        if (c == 'e') written = "eEdD"[(form >> 1) & 3];
        line += written;
        if (form & 8) line += ' ';
    }
    if (form & 16) line += (form & 32) ? '#' : '!';
    const SingleItem item = parse_single_item(line);
    const std::string context = line + " -> " + shown_item(item);
    fuzz_check(item.value.has_value() && item.error == 0, "a written single reads", context);
    // Negative zero may read as zero: only the sign of a zero is left open.
    fuzz_check(
        *item.value == value && (value == 0 || std::bit_cast<std::uint32_t>(*item.value) == bits),
        "nine digits read back as the same single", context);
}

void written_integer(std::uint32_t bits, std::uint8_t form) {
    const int length = 1 + (form & 31);  // keep 1..32 low bits, so short patterns come up too
    const std::uint32_t pattern = length == 32 ? bits : bits & ((std::uint32_t{1} << length) - 1);
    char digits[40];
    const int base = (form & 32) ? 16 : 8;
    std::snprintf(digits, sizeof digits, base == 16 ? "%" PRIX32 : "%" PRIo32, pattern);
    std::string line = base == 16 ? "&H" : ((form & 64) ? "&O" : "&");
    line += digits;
    const char mark = (form & 128) ? ((bits & 1) ? '%' : '&') : '\0';
    if (mark) line += mark;
    const std::int64_t number = pattern <= 0xFFFFu ? static_cast<std::int16_t>(pattern)
                                                   : static_cast<std::int32_t>(pattern);
    const bool fits = mark != '%' || (number >= -32768 && number <= 32767);
    const SingleItem item = parse_single_item(line);
    const std::string context = line + " -> " + shown_item(item);
    if (!fits) {
        fuzz_check(!item.value && item.error == error_type_mismatch,
                   "a % mark that does not fit is a Type mismatch", context);
        return;
    }
    fuzz_check(item.value.has_value() && *item.value == static_cast<float>(number),
               "based digits read as signed 16 bits, else signed 32 bits", context);
}

}  // namespace
}  // namespace zt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 256) return -1;
    const std::uint8_t kind = data[0] % 3;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (kind == 0) {
        zt::arbitrary_line(rest);
        return 0;
    }
    if (rest.size() < 5) return -1;
    std::uint32_t bits = 0;
    std::memcpy(&bits, rest.data(), sizeof bits);
    const auto form = static_cast<std::uint8_t>(rest[4]);
    if (kind == 1) {
        zt::written_single(bits, form);
    } else {
        zt::written_integer(bits, form);
    }
    return 0;
}
