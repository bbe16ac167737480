// Any 32-bit pattern read as a single: its display text keeps its form (sign position, at most
// 7 significant digits, no leading zero before the point, no trailing zeros after it, the
// exponent form exactly where the fixed form would not fit) and names the value to within half
// a unit in the seventh significant digit.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/number_text.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace zt {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Checks the digits of a finite non-zero value's text (after the sign position).
void check_finite(float value, const std::string& body, const std::string& text) {
    fuzz_check(!body.empty() && body[0] != '0', "no leading zero", text);
    const auto e_at = body.find('E');
    const std::string mantissa = body.substr(0, e_at);
    const auto point = mantissa.find('.');
    fuzz_check(
        mantissa.find('.', point == std::string::npos ? point : point + 1) == std::string::npos,
        "at most one point", text);
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') {
            fuzz_check(is_digit(c), "only digits and a point", text);
            digits += c;
        }
    }
    fuzz_check(!digits.empty(), "some digits", text);
    if (point != std::string::npos) {
        fuzz_check(mantissa.back() != '0' && mantissa.back() != '.',
                   "no trailing zero or point after the point", text);
    }
    // n significant digits and exponent e with |value| ~ D * 10^e, read back from the text.
    int exponent = 0;
    if (e_at != std::string::npos) {
        const std::string tail = body.substr(e_at + 1);
        fuzz_check((tail.size() == 3 || tail.size() == 4) && (tail[0] == '+' || tail[0] == '-') &&
                       is_digit(tail[1]) && is_digit(tail[2]) &&
                       (tail.size() == 3 || (is_digit(tail[3]) && tail[1] != '0')),
                   "exponent: sign and two digits, three only from 100", text);
        fuzz_check(point == std::string::npos ? digits.size() == 1 : point == 1,
                   "one digit before the point", text);
        exponent = std::atoi(tail.c_str());
    }
    const auto first = digits.find_first_not_of('0');
    const auto last = digits.find_last_not_of('0');
    fuzz_check(first != std::string::npos, "a digit that is not zero", text);
    const int n = static_cast<int>(last - first + 1);
    fuzz_check(n <= 7, "at most 7 significant digits", text);
    const int before_point = static_cast<int>(point == std::string::npos ? digits.size() : point);
    // Position of the last significant digit relative to the units place.
    const int e =
        e_at != std::string::npos ? exponent - (n - 1) : before_point - static_cast<int>(last) - 1;
    const bool fixed_fits = std::abs(e) <= 7 && n + e <= 7;
    fuzz_check(fixed_fits == (e_at == std::string::npos), "exponent form only where needed", text);

    const double shown = std::strtod(body.c_str(), nullptr);
    const double exact = std::fabs(static_cast<double>(value));
    fuzz_check(std::fabs(shown - exact) <= 5.000001e-7 * exact,
               "within half a unit in the seventh digit", text);
    if (exact >= 1 && exact < 1e7 && std::floor(exact) == exact) {
        fuzz_check(body == std::to_string(static_cast<long>(exact)), "whole numbers as digits",
                   text);
    }
}

}  // namespace
}  // namespace zt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size != sizeof(std::uint32_t)) return -1;
    std::uint32_t bits = 0;
    std::memcpy(&bits, data, sizeof bits);
    const float value = std::bit_cast<float>(bits);
    const zt::Text text = zt::number_text(value);
    const zt::Text again = zt::number_text(value);
    zt::fuzz_check(text == again, "the same text every time", text + " / " + again);
    zt::fuzz_check(text.size() >= 2 && text.size() <= 13, "2 to 13 characters", text);
    if (value == 0) {
        zt::fuzz_check(text == " 0", "zero of either sign is \" 0\"", text);
        return 0;
    }
    zt::fuzz_check(text[0] == (std::signbit(value) ? '-' : ' '), "sign position", text);
    const std::string body = text.substr(1);
    if (std::isinf(value)) {
        zt::fuzz_check(body == "1.#INF", "infinity", text);
    } else if (std::isnan(value)) {
        zt::fuzz_check(body == (bits == 0xFFC00000u ? "1.#IND" : "1.#NAN"), "NaN", text);
    } else {
        zt::check_finite(value, body, text);
    }
    return 0;
}
