#include "console/number_text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "console/screen.hpp"

namespace zt {

namespace {

constexpr int kept_digits = 7;
// Enough for the 16 digits of a double: more would show the binary tail of the float.
constexpr int decimal_digits = 16;

// |value| = digits (read as an integer) x 10^exponent, no leading or trailing zero digit.
struct Decimal {
    std::string digits;
    int exponent = 0;
};

void drop_trailing_zeros(Decimal& d) {
    while (d.digits.size() > 1 && d.digits.back() == '0') {
        d.digits.pop_back();
        ++d.exponent;
    }
}

// The nearest 16-digit decimal of the magnitude, taken exactly from its double form.
Decimal sixteen_digits(float magnitude) {
    // d.ddddddddddddddde+XXX: 1 + 1 + 15 + 5 characters at most.
    char buffer[32];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(magnitude),
                      std::chars_format::scientific, decimal_digits - 1);
    (void)error;  // cannot fail: the buffer holds the longest form
    Decimal d;
    d.digits.push_back(buffer[0]);
    const char* p = buffer + 2;  // past the first digit and the point
    for (; *p != 'e'; ++p)
        d.digits.push_back(*p);
    const bool negative = p[1] == '-';
    int decimal_exponent = 0;
    std::from_chars(p + 2, end, decimal_exponent);
    if (negative) decimal_exponent = -decimal_exponent;
    d.exponent = decimal_exponent - (decimal_digits - 1);
    drop_trailing_zeros(d);
    return d;
}

// Seven digits, rounded on the eighth alone; a carry out of a 9 drops that digit.
void cut_to_kept_digits(Decimal& d) {
    const int n = static_cast<int>(d.digits.size());
    if (n <= kept_digits) return;
    const char eighth = d.digits[kept_digits];
    d.exponent += n - kept_digits;
    d.digits.resize(kept_digits);
    if (eighth < '5') return;
    while (!d.digits.empty() && d.digits.back() == '9') {
        d.digits.pop_back();
        ++d.exponent;
    }
    if (d.digits.empty())
        d.digits = "1";
    else
        ++d.digits.back();
}

Text fixed_form(const Decimal& d) {
    const int n = static_cast<int>(d.digits.size());
    const int k = n + d.exponent;  // digits before the point
    if (k >= n) return d.digits + std::string(d.exponent, '0');
    if (k > 0) return d.digits.substr(0, k) + "." + d.digits.substr(k);
    return "." + std::string(-k, '0') + d.digits;
}

Text exponent_form(const Decimal& d) {
    const int n = static_cast<int>(d.digits.size());
    Text t(1, d.digits[0]);
    if (n > 1) t += "." + d.digits.substr(1);
    const int x = n + d.exponent - 1;
    const int magnitude = std::abs(x);
    t += x >= 0 ? "E+" : "E-";
    if (magnitude < 10) t += '0';
    t += std::to_string(magnitude);
    return t;
}

}  // namespace

Text number_text(float value) {
    if (value == 0.0f) return " 0";
    const Text sign = std::signbit(value) ? "-" : " ";
    if (std::isinf(value)) return sign + "1.#INF";
    if (std::isnan(value)) {
        // The indefinite NaN is what invalid x87/SSE operations produce: sign and quiet bit.
        const bool indefinite = std::bit_cast<std::uint32_t>(value) == 0xFFC00000u;
        return sign + (indefinite ? "1.#IND" : "1.#NAN");
    }
    Decimal d = sixteen_digits(std::fabs(value));
    cut_to_kept_digits(d);
    drop_trailing_zeros(d);
    const int n = static_cast<int>(d.digits.size());
    const bool exponent = std::abs(d.exponent) > kept_digits || n + d.exponent > kept_digits;
    return sign + (exponent ? exponent_form(d) : fixed_form(d));
}

void print_number(float value) {
    const Text t = number_text(value) + " ";
    fit_text(static_cast<int>(t.size()));
    for (const char c : t)
        put_char(static_cast<std::uint8_t>(c));
}

}  // namespace zt
