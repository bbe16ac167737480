#include "console/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "compat/cxx20.hpp"
#include "console/screen.hpp"

namespace zt {

namespace {

constexpr int kept_digits = 7;
// Enough for the 16 digits of a double: more would show the binary tail of the float.
constexpr int decimal_digits = 16;

// |value| = digits (read as an integer) x 10^exponent, no leading or trailing zero digit.
struct Decimal {
    char digits[decimal_digits];
    int count = 0;
    int exponent = 0;
};

void drop_trailing_zeros(Decimal& d) {
    while (d.count > 1 && d.digits[d.count - 1] == '0') {
        --d.count;
        ++d.exponent;
    }
}

// The nearest 16-digit decimal of the magnitude, taken exactly from its double form.
Decimal sixteen_digits(float magnitude) {
    // d.ddddddddddddddde+XXX: 1 + 1 + 15 + 5 characters at most.
    char buffer[32];
    const char* end = format_scientific(buffer, buffer + sizeof buffer,
                                        static_cast<double>(magnitude), decimal_digits - 1);
    Decimal d;
    d.digits[d.count++] = buffer[0];
    const char* p = buffer + 2;  // past the first digit and the point
    for (; *p != 'e'; ++p)
        d.digits[d.count++] = *p;
    int decimal_exponent = 0;
    std::from_chars(p + 2, end, decimal_exponent);
    if (p[1] == '-') decimal_exponent = -decimal_exponent;
    d.exponent = decimal_exponent - (decimal_digits - 1);
    drop_trailing_zeros(d);
    return d;
}

// Seven digits, rounded on the eighth alone; a carry out of a 9 drops that digit.
void cut_to_kept_digits(Decimal& d) {
    if (d.count <= kept_digits) return;
    const char eighth = d.digits[kept_digits];
    d.exponent += d.count - kept_digits;
    d.count = kept_digits;
    if (eighth < '5') return;
    while (d.count > 0 && d.digits[d.count - 1] == '9') {
        --d.count;
        ++d.exponent;
    }
    if (d.count == 0) {
        d.digits[0] = '1';
        d.count = 1;
    } else {
        ++d.digits[d.count - 1];
    }
}

// At most the sign, 7 digits, a point and a 4-character exponent, or a point and 7 places.
class Out {
  public:
    void put(char c) { text_[length_++] = c; }
    void put(const char* digits, int count) {
        for (int i = 0; i < count; ++i)
            put(digits[i]);
    }
    void zeros(int count) {
        for (int i = 0; i < count; ++i)
            put('0');
    }
    Text text() const { return Text(text_, static_cast<std::size_t>(length_)); }

  private:
    char text_[16];
    int length_ = 0;
};

void fixed_form(const Decimal& d, Out& out) {
    const int n = d.count;
    const int k = n + d.exponent;  // digits before the point
    if (k >= n) {
        out.put(d.digits, n);
        out.zeros(d.exponent);
    } else if (k > 0) {
        out.put(d.digits, k);
        out.put('.');
        out.put(d.digits + k, n - k);
    } else {
        out.put('.');
        out.zeros(-k);
        out.put(d.digits, n);
    }
}

void exponent_form(const Decimal& d, Out& out) {
    out.put(d.digits[0]);
    if (d.count > 1) {
        out.put('.');
        out.put(d.digits + 1, d.count - 1);
    }
    const int x = d.count + d.exponent - 1;
    const int magnitude = std::abs(x);
    out.put('E');
    out.put(x >= 0 ? '+' : '-');
    if (magnitude >= 100) out.put(static_cast<char>('0' + magnitude / 100));
    out.put(static_cast<char>('0' + magnitude / 10 % 10));
    out.put(static_cast<char>('0' + magnitude % 10));
}

}  // namespace

Text number_text(float value) {
    if (value == 0.0f) return " 0";
    const char sign = std::signbit(value) ? '-' : ' ';
    if (std::isinf(value)) return sign + Text("1.#INF");
    if (std::isnan(value)) {
        // The indefinite NaN is what invalid x87/SSE operations produce: sign and quiet bit.
        const bool indefinite = bit_cast<std::uint32_t>(value) == 0xFFC00000u;
        return sign + Text(indefinite ? "1.#IND" : "1.#NAN");
    }
    Decimal d = sixteen_digits(std::fabs(value));
    cut_to_kept_digits(d);
    drop_trailing_zeros(d);
    Out out;
    out.put(sign);
    if (std::abs(d.exponent) > kept_digits || d.count + d.exponent > kept_digits)
        exponent_form(d, out);
    else
        fixed_form(d, out);
    return out.text();
}

void print_number(float value) {
    const Text t = number_text(value) + ' ';
    fit_text(static_cast<int>(t.size()));
    for (const char c : t)
        put_char(static_cast<std::uint8_t>(c));
}

}  // namespace zt
