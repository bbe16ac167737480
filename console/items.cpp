/*
 * Turns a typed line into a text item or a single-precision number. Decimal input is gathered as
 * up to 18 digits and a power of ten, formed exactly with big integers, then rounded to 64, 53 and
 * 24 bits in that order; each rounding can affect the result. Input starting with & becomes a
 * signed integer of 16 or 32 bits instead. One Scanner is passed by reference through the number
 * helpers, each going on where the last one stopped. A malformed line gives an empty result, while
 * a value that does not fit gives an error code.
 */
#include "console/items.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zt {

namespace {

// An unsigned integer of any size, just big enough for M x 10^E of a typed number.
class Natural {
  public:
    // Zero is stored as no limbs at all, which is what is_zero and the comparison rely on.
    explicit Natural(std::uint64_t value) {
        while (value != 0) {
            limbs_.push_back(static_cast<std::uint32_t>(value));
            value >>= 32;
        }
    }

    void multiply(std::uint32_t factor) {
        std::uint64_t carry = 0;
        for (auto& limb : limbs_) {
            // Cannot overflow: (2^32 - 1)^2 plus a carry of at most 2^32 - 1 is still below 2^64.
            const std::uint64_t product = std::uint64_t{limb} * factor + carry;
            limb = static_cast<std::uint32_t>(product);
            carry = product >> 32;
        }
        if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
        trim();
    }

    void shift_left(int bits) {
        // Returning early for zero keeps it from gaining zero limbs, which would break the rule
        // for the top limb.
        if (limbs_.empty() || bits == 0) return;
        const int whole = bits / 32;
        const int part = bits % 32;
        limbs_.insert(limbs_.begin(), static_cast<std::size_t>(whole), 0);
        // With part 0 the carry would need a shift by 32, which is undefined for a 32-bit limb.
        if (part != 0) {
            std::uint32_t carry = 0;
            for (std::size_t k = static_cast<std::size_t>(whole); k < limbs_.size(); ++k) {
                const std::uint32_t limb = limbs_[k];
                limbs_[k] = (limb << part) | carry;
                carry = limb >> (32 - part);
            }
            if (carry != 0) limbs_.push_back(carry);
        }
    }

    // Right only while the top limb is nonzero: 2^32 has two limbs and gives 32 + 1 = 33.
    int bit_length() const {
        if (limbs_.empty()) return 0;
        return static_cast<int>(limbs_.size() - 1) * 32 +
               static_cast<int>(std::bit_width(limbs_.back()));
    }

    // Bits above the top limb read as 0, so bits_from can ask for 64 bits of a shorter number. The
    // index must not be negative.
    bool bit(int index) const {
        const auto limb = static_cast<std::size_t>(index / 32);
        return limb < limbs_.size() && ((limbs_[limb] >> (index % 32)) & 1u) != 0;
    }

    // True when a bit below `index` is set.
    bool any_below(int index) const {
        for (int k = 0; k < index / 32 && k < static_cast<int>(limbs_.size()); ++k)
            if (limbs_[static_cast<std::size_t>(k)] != 0) return true;
        const int part = index % 32;
        const auto limb = static_cast<std::size_t>(index / 32);
        return part != 0 && limb < limbs_.size() && (limbs_[limb] & ((1u << part) - 1u)) != 0;
    }

    // The 64 bits from bit `shift` up; the caller knows that nothing lies above them.
    std::uint64_t bits_from(int shift) const {
        std::uint64_t result = 0;
        for (int k = 63; k >= 0; --k)
            result = (result << 1) | (bit(shift + k) ? 1u : 0u);
        return result;
    }

    bool is_zero() const { return limbs_.empty(); }

    friend bool operator<(const Natural& a, const Natural& b) {
        // More limbs means a larger number only because there is never a zero limb on top.
        if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() < b.limbs_.size();
        for (std::size_t k = a.limbs_.size(); k-- > 0;)
            if (a.limbs_[k] != b.limbs_[k]) return a.limbs_[k] < b.limbs_[k];
        return false;
    }

    // *this -= other, with other <= *this.
    void subtract(const Natural& other) {
        std::int64_t borrow = 0;
        for (std::size_t k = 0; k < limbs_.size(); ++k) {
            std::int64_t difference =
                std::int64_t{limbs_[k]} - borrow - (k < other.limbs_.size() ? other.limbs_[k] : 0);
            borrow = difference < 0 ? 1 : 0;
            // Borrows 2^32 from the next limb: 0 - 1 becomes 0xFFFFFFFF with borrow 1.
            if (difference < 0) difference += std::int64_t{1} << 32;
            limbs_[k] = static_cast<std::uint32_t>(difference);
        }
        trim();
    }

    void set_bit(int index) {
        const auto limb = static_cast<std::size_t>(index / 32);
        if (limbs_.size() <= limb) limbs_.resize(limb + 1, 0);
        limbs_[limb] |= 1u << (index % 32);
    }

  private:
    void trim() {
        while (!limbs_.empty() && limbs_.back() == 0)
            limbs_.pop_back();
    }

    std::vector<std::uint32_t> limbs_;  // least significant first, no zero limb on top
};

// numerator / divisor, leaving the remainder in numerator.
Natural divide(Natural& numerator, const Natural& divisor) {
    // Binary long division. Before each step the numerator is below divisor x 2^(k+1), so one
    // subtraction per bit is enough. For 13 / 3, k starts at 2: 12 is taken off and bit 2 set,
    // then 6 and 3 are too large, leaving quotient 4 and remainder 1. A smaller numerator skips
    // the loop and gives 0. The divisor must not be zero.
    Natural quotient(0);
    for (int k = numerator.bit_length() - divisor.bit_length(); k >= 0; --k) {
        Natural step = divisor;
        step.shift_left(k);
        if (!(numerator < step)) {
            numerator.subtract(step);
            quotient.set_bit(k);
        }
    }
    return quotient;
}

int bit_count(std::uint64_t value) {
    return static_cast<int>(std::bit_width(value));
}

// mantissa x 2^exponent.
struct Binary {
    std::uint64_t mantissa = 0;
    int exponent = 0;
};

// value x 2^exponent rounded to nearest-even 64 significant bits; `inexact_below` says that
// something nonzero lies below value's last bit. value holds more than 64 bits or is exact.
Binary round_to_extended(const Natural& value, int exponent, bool inexact_below) {
    const int length = value.bit_length();
    // Short values are returned as they are, without looking at inexact_below; this is why they
    // have to be exact.
    if (length <= 64) return {value.bits_from(0), exponent};
    const int shift = length - 64;
    Binary result{value.bits_from(shift), exponent + shift};
    const bool half = value.bit(shift - 1);
    const bool sticky = inexact_below || value.any_below(shift - 1);
    if (half && (sticky || (result.mantissa & 1u) != 0)) {
        ++result.mantissa;
        // Rounding up 64 one bits wraps to 0. The true result 2^64 is stored as 2^63 with the
        // exponent one higher.
        if (result.mantissa == 0) result = {std::uint64_t{1} << 63, result.exponent + 1};
    }
    return result;
}

// Rounds to nearest-even `bits` significant bits, with no bit below 2^min_exponent (the
// gradual underflow of the format).
Binary round_to_format(Binary value, int bits, int min_exponent) {
    if (value.mantissa == 0) return value;
    int shift = bit_count(value.mantissa) - bits;
    // The larger shift wins: the first drops bits beyond the precision, the second drops bits
    // below the format's smallest step. For singles, 2^-150 held as 2^52 x 2^-202 is shifted by
    // 53, not 29; it is exactly half a step, and the tie goes to the even 0.
    shift = std::max(shift, min_exponent - value.exponent);
    if (shift <= 0) return value;
    // A 64-bit mantissa shifted by 65 or more is less than half a step, so it rounds to 0.
    if (shift > 64) return {0, 0};
    const std::uint64_t m = value.mantissa;
    // A shift by the full 64 bits is undefined, so that case is written out.
    std::uint64_t kept = shift == 64 ? 0 : m >> shift;
    const bool half = ((m >> (shift - 1)) & 1u) != 0;
    const bool sticky = (m & ((std::uint64_t{1} << (shift - 1)) - 1u)) != 0;
    if (half && (sticky || (kept & 1u) != 0)) ++kept;
    Binary result{kept, value.exponent + shift};
    // Rounding up can carry into one more bit: 24 ones become 2^24, which is halved to 2^23. The
    // bit lost is 0.
    if (bit_count(result.mantissa) > bits) {
        result.mantissa >>= 1;
        ++result.exponent;
    }
    return result;
}

// Above the largest finite value of a format whose values lie below 2^max_power.
bool beyond(const Binary& value, int max_power) {
    // Bit count plus exponent gives the power of two just above the value. The largest single has
    // 24 + 104 = 128 and passes; 2^128 has 24 + 105 = 129 and does not.
    return value.mantissa != 0 && bit_count(value.mantissa) + value.exponent > max_power;
}

// Eighteen digits stay below 2^60, so they fit a 64-bit integer with room to spare.
constexpr int significant_digits = 18;
// Stops a long written exponent from overflowing, yet lies far beyond any exponent that matters
// for a line of ordinary length.
constexpr long long exponent_limit = 1000000;

// digits x 10^exponent rounded once to the 64-bit mantissa of extended precision.
Binary extended_value(std::uint64_t digits, int exponent) {
    Natural value(digits);
    if (exponent >= 0) {
        for (int k = 0; k < exponent; ++k)
            value.multiply(10);
        return round_to_extended(value, 0, false);
    }
    // digits / 10^n = digits / 5^n x 2^-n; scaled so that the quotient has more than 64 bits.
    const int n = -exponent;
    Natural divisor(1);
    for (int k = 0; k < n; ++k)
        divisor.multiply(5);
    // Brings the value to 66 bits more than the divisor, so the quotient has 66 or 67 bits. The
    // digits have at most 60 bits, so the scale is never negative.
    const int scale = divisor.bit_length() - value.bit_length() + 66;
    value.shift_left(scale);
    const Natural quotient = divide(value, divisor);
    // By now value holds the remainder; if it is nonzero, the quotient was cut off and an apparent
    // tie must round up.
    return round_to_extended(quotient, -n - scale, !value.is_zero());
}

struct Scanner {
    std::string_view line;
    std::size_t at = 0;

    bool done() const { return at >= line.size(); }
    // The '\0' at the end matches no digit, sign or mark, so the scanning loops stop without a
    // check of their own.
    char peek() const { return done() ? '\0' : line[at]; }
    void skip_spaces() {
        while (!done() && line[at] == ' ')
            ++at;
    }
    // The next byte after any spaces, for the decimal form that ignores them.
    char peek_past_spaces() {
        skip_spaces();
        return peek();
    }
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int digit_value(char c, int base) {
    // Starting from base makes any other character fail the last test, as does a digit too large
    // for the base, such as 8 in octal.
    int value = base;
    if (c >= '0' && c <= '9') value = c - '0';
    if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    return value < base ? value : -1;
}

// What follows the number: one optional type mark, then nothing but spaces.
struct Tail {
    bool valid = false;
    char mark = '\0';
};

Tail read_tail(Scanner& s) {
    Tail tail;
    const char c = s.peek_past_spaces();
    if (c == '!' || c == '#' || c == '%' || c == '&') {
        tail.mark = c;
        ++s.at;
    }
    s.skip_spaces();
    tail.valid = s.done();
    return tail;
}

// Whether a value of this form may carry the mark.
bool mark_fits(char mark, bool point_or_exponent, double value) {
    // The mark % asks for a 16-bit integer: 32767% fits, 32768% does not, and 5.0% is refused for
    // its point alone.
    if (mark == '%') return !point_or_exponent && value >= -32768.0 && value <= 32767.0;
    if (mark == '&') return !point_or_exponent && value >= -2147483648.0 && value <= 2147483647.0;
    return true;
}

SingleItem based_number(Scanner& s) {
    int base = 8;
    const char letter = s.peek();
    // Without a letter the digits are octal, so &17 is 15.
    if (letter == 'H' || letter == 'h') {
        base = 16;
        ++s.at;
    } else if (letter == 'O' || letter == 'o') {
        ++s.at;
    }
    std::uint64_t value = 0;
    bool too_long = false;
    // Spaces are not skipped between these digits: in &H7 F the F is left for read_tail, which
    // rejects the line.
    for (int d; !s.done() && (d = digit_value(s.peek(), base)) >= 0; ++s.at) {
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (value > 0xFFFFFFFFu) {
            too_long = true;
            // Holding the value at 32 bits keeps the next multiplication within 64 bits, while the
            // remaining digits are still consumed so that the tail can be judged.
            value = 0xFFFFFFFFu;
        }
    }
    const Tail tail = read_tail(s);
    if (!tail.valid) return {};
    // More than 32 bits has no integer form to take it.
    if (too_long) return {std::nullopt, error_overflow};
    // Up to 0xFFFF the value is read as a signed 16-bit integer, above that as 32-bit: &HFFFF is
    // -1, &H10000 is 65536 and &HFFFFFFFF is -1 again.
    const double number = value <= 0xFFFFu ? static_cast<double>(static_cast<std::int16_t>(value))
                                           : static_cast<double>(static_cast<std::int32_t>(value));
    if (!mark_fits(tail.mark, false, number)) return {std::nullopt, error_type_mismatch};
    return {static_cast<float>(number), 0};
}

SingleItem decimal_number(Scanner& s) {
    bool negative = false;
    char c = s.peek_past_spaces();
    if (c == '+' || c == '-') {
        negative = c == '-';
        ++s.at;
    }
    std::uint64_t digits = 0;
    int kept = 0;
    long long exponent = 0;
    bool point = false;
    for (;;) {
        c = s.peek_past_spaces();
        if (c == '.' && !point) {
            point = true;
        } else if (is_digit(c)) {
            const int d = c - '0';
            // Leading zeros use up none of the 18 digits, but after the point they still lower the
            // exponent: 0.05 becomes digits 5, exponent -2.
            if (kept == 0 && d == 0) {
                if (point) --exponent;
            } else if (kept < significant_digits) {
                digits = digits * 10 + static_cast<std::uint64_t>(d);
                ++kept;
                if (point) --exponent;
            } else if (!point) {
                // A digit dropped before the point still counts as a factor of ten; one dropped
                // after it changes nothing.
                ++exponent;
            }
        } else {
            break;
        }
        ++s.at;
    }
    bool exponent_written = false;
    c = s.peek_past_spaces();
    if (c == 'E' || c == 'e' || c == 'D' || c == 'd') {
        exponent_written = true;
        ++s.at;
        bool exponent_negative = false;
        c = s.peek_past_spaces();
        if (c == '+' || c == '-') {
            exponent_negative = c == '-';
            ++s.at;
        }
        // An exponent letter with no digits after it counts as exponent 0, so 1E is 1.
        long long written = 0;
        while (is_digit(c = s.peek_past_spaces())) {
            written = std::min(written * 10 + (c - '0'), exponent_limit);
            ++s.at;
        }
        exponent += exponent_negative ? -written : written;
    }
    const Tail tail = read_tail(s);
    if (!tail.valid) return {};

    Binary as_double;
    // Zero skips the range tests, so 0e999999999999 is 0 and not an overflow.
    if (digits != 0) {
        // 10^(kept-1+exponent) <= value < 10^(kept+exponent): far outside the double range
        // the answer is known without forming the value.
        if (kept - 1 + exponent >= 309) return {std::nullopt, error_overflow};
        // Anything smaller is below half the smallest double and stays 0. Together with the test
        // above, this also limits the exponent to between -348 and 308, which bounds the loops in
        // extended_value.
        if (kept + exponent >= -330) {
            const Binary extended = extended_value(digits, static_cast<int>(exponent));
            as_double = round_to_format(extended, 53, -1074);
            if (beyond(as_double, 1024)) return {std::nullopt, error_overflow};
        }
    }
    const double magnitude =
        std::ldexp(static_cast<double>(as_double.mantissa), as_double.exponent);
    // Tested before the single-precision range, so 1e39% is a type mismatch, while 1e400% has
    // already overflowed as a double.
    if (!mark_fits(tail.mark, point || exponent_written, negative ? -magnitude : magnitude))
        return {std::nullopt, error_type_mismatch};
    // Starts from the rounded double on purpose of the result: 1.00000005960464488 first becomes 1
    // + 2^-24, a tie between two singles, and then goes to the even 1. Rounding the extended value
    // directly would give the next single up.
    const Binary as_single = round_to_format(as_double, 24, -149);
    if (beyond(as_single, 128)) return {std::nullopt, error_overflow};
    const float value = std::ldexp(static_cast<float>(as_single.mantissa), as_single.exponent);
    return {negative ? -value : value, 0};
}

}  // namespace

std::optional<Text> parse_text_item(std::string_view line) {
    Scanner s{line};
    s.skip_spaces();
    if (s.peek() == '"' && !s.done()) {
        const std::size_t start = s.at + 1;
        const std::size_t close = line.find('"', start);
        // An unclosed quote takes the rest of the line, trailing spaces included.
        if (close == std::string_view::npos) return Text(line.substr(start));
        s.at = close + 1;
        s.skip_spaces();
        // Only spaces may follow the closing quote; even a comma there rejects the line.
        if (!s.done()) return std::nullopt;
        return Text(line.substr(start, close - start));
    }
    std::string_view item = line.substr(s.at);
    // A comma would start a second item, so it is refused outside quotes. An empty line passes and
    // gives an empty text.
    if (item.find(',') != std::string_view::npos) return std::nullopt;
    while (!item.empty() && item.back() == ' ')
        item.remove_suffix(1);
    return Text(item);
}

SingleItem parse_single_item(std::string_view line) {
    Scanner s{line};
    s.skip_spaces();
    // A leading & selects the based form, while one after the digits is a type mark: &17 is 15,
    // but 17& is 17. An empty line goes to decimal_number and gives 0.
    if (s.peek() == '&' && !s.done()) {
        ++s.at;
        return based_number(s);
    }
    return decimal_number(s);
}

}  // namespace zt
