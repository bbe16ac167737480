/*
 * Checks the text form of floats, first against fixed examples and then against an independent
 * exact computation, and checks how print_number places that text on a row or in redirected
 * output. ReferenceForm derives the expected string from the float's bits with big integers, so it
 * shares no floating-point rounding with number_text. The sweep tests collect bit patterns and
 * hand them to expect_as_reference, which compares both results for each pattern. The placement
 * tests use the console fixture and set the column before printing.
 */
#include "console/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compat/cxx20.hpp"
#include "console/screen.hpp"
#include "machine/bios.hpp"
#include "tests/unit/console/console_fixture.hpp"

namespace zt {
namespace {

float from_bits(std::uint32_t bits) {
    return zt::bit_cast<float>(bits);
}

// The display form built a second way: the exact decimal expansion of the float by big-integer
// arithmetic, rounded to 16 digits, then to 7 on the 8th digit, then laid out positionally.
class ReferenceForm {
  public:
    ReferenceForm() {
        powers_of_five_.push_back({1});
        // Entry k holds 5 to the power k. The smallest float exponent is 2 to the -149, so index
        // 149 is the highest needed.
        for (int k = 1; k <= 149; ++k)
            powers_of_five_.push_back(times(powers_of_five_.back(), 5));
        powers_of_two_.push_back({1});
        // The largest finite float has a biased exponent of 254, giving 254 - 150 = 104 as the
        // highest index.
        for (int k = 1; k <= 104; ++k)
            powers_of_two_.push_back(times(powers_of_two_.back(), 2));
    }

    std::string text(float value) const {
        const std::uint32_t bits = zt::bit_cast<std::uint32_t>(value);
        const bool negative = (bits >> 31) != 0;
        const std::uint32_t biased = (bits >> 23) & 0xFF;
        const std::uint32_t fraction = bits & 0x7FFFFF;
        const std::string sign = negative ? "-" : " ";
        if (biased == 0xFF) {
            if (fraction == 0) return sign + "1.#INF";
            // Just one NaN pattern, negative with only the top fraction bit set, has its own text;
            // the others differ by sign alone.
            return sign + (bits == 0xFFC00000u ? "1.#IND" : "1.#NAN");
        }
        // Both zeros end here, so negative zero loses its sign.
        if (biased == 0 && fraction == 0) return " 0";

        // value = mantissa x 2^power exactly.
        const std::uint64_t mantissa = biased == 0 ? fraction : (fraction | 0x800000u);
        // Subnormals have no implied leading bit and share the fixed exponent -149. For normal
        // values, 127 is the bias and 23 more moves the point behind the fraction, hence 150.
        const int power = biased == 0 ? -149 : static_cast<int>(biased) - 150;
        // value = digits x 10^scale exactly.
        std::string digits;
        int scale = 0;
        if (power >= 0) {
            digits = to_string(times(powers_of_two_[power], mantissa));
        } else {
            // 2 to the -p equals 5 to the p times 10 to the -p, so multiplying by a power of five
            // keeps the value an exact integer with a decimal scale. For 0.5 the mantissa is 2 to
            // the 23 and the power -24, giving a 5 followed by 23 zeros at scale -24.
            digits = to_string(times(powers_of_five_[-power], mantissa));
            scale = power;
        }
        // The order matters: the first rounding can carry an 8th digit of 4 followed by nines up
        // to 5, and the second then rounds up, which a single rounding to 7 digits would not do.
        round_half_even(digits, scale, 16);
        round_on_next_digit(digits, scale, 7);
        // Each dropped zero raises the scale, so the value is unchanged. The last digit is kept,
        // so the string cannot become empty.
        while (digits.size() > 1 && digits.back() == '0') {
            digits.pop_back();
            ++scale;
        }

        // Counts the digits left of the decimal point; zero or less means that the value is below
        // 1 and that zeros follow the point. For "37" at scale -3 it is -1, which gives ".037".
        const int before_point = static_cast<int>(digits.size()) + scale;
        std::string whole;
        std::string fractional;
        if (scale >= 0) {
            whole = digits + std::string(scale, '0');
        } else if (before_point > 0) {
            whole = digits.substr(0, before_point);
            fractional = digits.substr(before_point);
        } else {
            fractional = std::string(-before_point, '0') + digits;
        }
        // Positional form needs at most 7 places on either side, counting the padding zeros.
        // 0.0000001 has exactly 7 and stays positional, while 0.00012345 needs 8 and becomes
        // 1.2345E-04. No zero is written before the point.
        if (whole.size() <= 7 && fractional.size() <= 7)
            return sign + whole + (fractional.empty() ? "" : "." + fractional);

        // One digit stands before the point in this form, so the exponent is one less than the
        // number of whole places: 1E+07 has 8.
        const int exponent = before_point - 1;
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        std::string magnitude = std::to_string(std::abs(exponent));
        if (magnitude.size() < 2) magnitude = "0" + magnitude;
        return out + (exponent < 0 ? "E-" : "E+") + magnitude;
    }

  private:
    // Base 10^9 limbs, least significant first.
    using Big = std::vector<std::uint32_t>;
    static constexpr std::uint64_t limb_base = 1000000000;

    static Big times(const Big& a, std::uint64_t factor) {
        Big out;
        out.reserve(a.size() + 1);
        std::uint64_t carry = 0;
        for (const std::uint32_t limb : a) {
            // The factor must stay below 10^9. Then the product fits in 64 bits and the final
            // carry fits in one limb; the mantissas, under 2^24, and the factors 2 and 5 meet
            // this.
            carry += limb * factor;
            out.push_back(static_cast<std::uint32_t>(carry % limb_base));
            carry /= limb_base;
        }
        if (carry != 0) out.push_back(static_cast<std::uint32_t>(carry));
        return out;
    }

    static std::string to_string(const Big& a) {
        // The top limb is printed as it is, but lower limbs are padded to nine digits, as their
        // leading zeros are part of the number: limbs {5, 1} give "1000000005".
        std::string s = std::to_string(a.back());
        for (auto it = a.rbegin() + 1; it != a.rend(); ++it) {
            const std::string limb = std::to_string(*it);
            s += std::string(9 - limb.size(), '0') + limb;
        }
        return s;
    }

    // Adds one unit in the last place of a digit string; "999" becomes "1000".
    static void increment(std::string& digits) {
        int i = static_cast<int>(digits.size()) - 1;
        // Trailing nines turn to zeros until a smaller digit can take the carry. If there is none,
        // the string grows by one, which callers must correct with keep_length.
        for (; i >= 0 && digits[i] == '9'; --i)
            digits[i] = '0';
        if (i < 0)
            digits.insert(digits.begin(), '1');
        else
            ++digits[i];
    }

    static void keep_length(std::string& digits, int& scale, std::size_t length) {
        if (digits.size() > length) {
            // Extra length comes from a carry through nines, as in "9999999" to "10000000". The
            // digit cut off is then a zero, so raising the scale by one keeps the value exact.
            scale += static_cast<int>(digits.size() - length);
            digits.resize(length);
        }
    }

    static void round_half_even(std::string& digits, int& scale, std::size_t length) {
        if (digits.size() <= length) return;
        const std::string rest = digits.substr(length);
        const std::string half = "5" + std::string(rest.size() - 1, '0');
        digits.resize(length);
        scale += static_cast<int>(rest.size());
        // Both strings have the same length, so comparing them as text orders them as numbers. An
        // exact half goes up only if the last kept digit is odd.
        const bool up = rest > half || (rest == half && (digits.back() - '0') % 2 == 1);
        if (up) increment(digits);
        keep_length(digits, scale, length);
    }

    static void round_on_next_digit(std::string& digits, int& scale, std::size_t length) {
        if (digits.size() <= length) return;
        // Only this one digit decides; whatever follows it is ignored. With 48828125 the 5 lifts
        // the result to 4882813, where half-even would keep 4882812.
        const char next = digits[length];
        scale += static_cast<int>(digits.size() - length);
        digits.resize(length);
        if (next >= '5') increment(digits);
        keep_length(digits, scale, length);
    }

    std::vector<Big> powers_of_five_;
    std::vector<Big> powers_of_two_;
};

const ReferenceForm& reference() {
    // Built on first use and kept, so the power tables are computed once for all the sweeps.
    static const ReferenceForm form;
    return form;
}

struct Example {
    float value;
    const char* text;
};

TEST(NumberText, ShowsTheDocumentedExamples) {
    // Covers the sign column, which is a blank for non-negative values, the missing zero before
    // the point, and both sides of the switch to exponent form. 1234567 still fits in seven
    // places, 1e7 does not, and 0.00000015 needs eight after the point.
    const Example examples[] = {
        {37.0f, " 37"},
        {440.0f, " 440"},
        {1000.0f, " 1000"},
        {32767.0f, " 32767"},
        {37.0f / 1000.0f, " .037"},
        {440.0f / 1000.0f, " .44"},
        {1000.0f / 1000.0f, " 1"},
        {12345.0f / 1000.0f, " 12.345"},
        {32767.0f / 1000.0f, " 32.767"},
        {333.0f / 1000.0f, " .333"},
        {0.0f, " 0"},
        {-0.0f, " 0"},
        {-1.0f, "-1"},
        {-0.5f, "-.5"},
        {0.1f, " .1"},
        {0.7f, " .7"},
        {1.0f / 3.0f, " .3333333"},
        {2.0f / 3.0f, " .6666667"},
        {440.75f, " 440.75"},
        {123456.7f, " 123456.7"},
        {1234567.0f, " 1234567"},
        {1e7f, " 1E+07"},
        {12345678.0f, " 1.234568E+07"},
        {0.0000001f, " .0000001"},
        {0.00001f, " .00001"},
        {0.00000015f, " 1.5E-07"},
        {0.00012345f, " 1.2345E-04"},
        {0.01234567f, " 1.234567E-02"},
        {3.4e38f, " 3.4E+38"},
    };
    for (const Example& e : examples) {
        EXPECT_EQ(number_text(e.value), e.text)
            << "bits " << std::hex << zt::bit_cast<std::uint32_t>(e.value);
    }
}

TEST(NumberText, ShowsInfinitiesAndNotANumber) {
    // The cases are given as bits because NaNs that differ in sign or payload cannot be written
    // reliably as float literals.
    const struct {
        std::uint32_t bits;
        const char* text;
    } cases[] = {
        {0x7F800000u, " 1.#INF"}, {0xFF800000u, "-1.#INF"}, {0xFFC00000u, "-1.#IND"},
        {0x7FC00000u, " 1.#NAN"}, {0xFFC00001u, "-1.#NAN"}, {0xFFE00000u, "-1.#NAN"},
        {0x7F800001u, " 1.#NAN"}, {0xFF800001u, "-1.#NAN"}, {0x7FFFFFFFu, " 1.#NAN"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(number_text(from_bits(c.bits)), c.text) << c.text;
}

TEST(NumberText, ShowsEdgesOfRangeAndCarries) {
    // Floats near 9999999 are spaced 1 apart, so the literal 9999999.5f is already 10000000 and
    // shows as 1E+07. The value just below 1 is about 0.99999994; its 8th digit is 4, so it stays
    // at seven nines instead of becoming 1.
    const Example examples[] = {
        {std::numeric_limits<float>::max(), " 3.402823E+38"},
        {-std::numeric_limits<float>::max(), "-3.402823E+38"},
        {std::numeric_limits<float>::min(), " 1.175494E-38"},
        {std::numeric_limits<float>::denorm_min(), " 1.401298E-45"},
        {-std::numeric_limits<float>::denorm_min(), "-1.401298E-45"},
        {std::nextafter(1.0f, 0.0f), " .9999999"},
        {9999999.0f, " 9999999"},
        {9999999.5f, " 1E+07"},
        {99999.99f, " 99999.99"},
        {999999.94f, " 999999.9"},
        {16777216.0f, " 1.677722E+07"},
        // An 8th digit of exactly 5 with nothing behind it rounds up, even from an even 7th.
        {4.8828125e-04f, " 4.882813E-04"},
        {0.0029296875f, " 2.929688E-03"},
        {1e-7f * 9.9999999f, " .000001"},
    };
    for (const Example& e : examples) {
        EXPECT_EQ(number_text(e.value), e.text)
            << "bits " << std::hex << zt::bit_cast<std::uint32_t>(e.value);
    }
}

TEST(NumberText, ShowsEveryGeneratorValueAndItsKilohertz) {
    for (int n = 37; n <= 32767; ++n) {
        const float hertz = static_cast<float>(n);
        ASSERT_EQ(number_text(hertz), " " + std::to_string(n));

        // Adding 1000 and dropping the first character keeps leading zeros: 37 gives "1037" and
        // then "037", while 440 loses its last zero and gives "44". A multiple of 1000 leaves
        // nothing, so no point is written.
        std::string thousandths = std::to_string(1000 + n % 1000).substr(1);
        while (!thousandths.empty() && thousandths.back() == '0')
            thousandths.pop_back();
        std::string expected = " ";
        // Below 1000 the whole part is left out, which gives " .037" rather than " 0.037".
        if (n >= 1000) expected += std::to_string(n / 1000);
        if (!thousandths.empty()) expected += "." + thousandths;
        ASSERT_EQ(number_text(hertz / 1000.0f), expected) << n;
    }
}

void expect_as_reference(const std::vector<std::uint32_t>& patterns) {
    int failures = 0;
    for (const std::uint32_t bits : patterns) {
        const float value = from_bits(bits);
        const std::string expected = reference().text(value);
        const std::string actual = number_text(value);
        // Every mismatch is counted, but only the first 20 are reported, so a broad failure does
        // not flood the log.
        if (actual != expected && ++failures <= 20) {
            ADD_FAILURE() << "bits " << std::hex << bits << ": got \"" << actual << "\", want \""
                          << expected << "\"";
        }
        // The longest form is sign, digit, point, six digits, E, exponent sign and two exponent
        // digits: 1 + 1 + 1 + 6 + 1 + 1 + 2 = 13.
        if (actual.size() > 13) ADD_FAILURE() << "longer than 13: " << actual;
    }
    EXPECT_EQ(failures, 0);
}

TEST(NumberText, MatchesTheRuleOnRandomBitPatterns) {
    // A fixed seed gives the same patterns in each run, so a failure can be repeated. The patterns
    // span all 32 bits and can include infinities and NaNs.
    std::mt19937 random(20260101);
    std::vector<std::uint32_t> patterns;
    for (int i = 0; i < 300000; ++i)
        patterns.push_back(static_cast<std::uint32_t>(random()));
    expect_as_reference(patterns);
}

TEST(NumberText, MatchesTheRuleOnEveryExponent) {
    std::mt19937 random(7);
    std::vector<std::uint32_t> patterns;
    // Stops before 255, which is kept for infinities and NaNs; 0 brings in the zeros and
    // subnormals.
    for (std::uint32_t biased = 0; biased < 255; ++biased) {
        // The lowest and highest fractions sit next to a change of exponent, and 0x400000 is the
        // middle. These are tried with both signs, the random ones below only as positive values.
        for (const std::uint32_t fraction : {0u, 1u, 2u, 0x400000u, 0x7FFFFEu, 0x7FFFFFu}) {
            patterns.push_back(biased << 23 | fraction);
            patterns.push_back(0x80000000u | biased << 23 | fraction);
        }
        for (int i = 0; i < 200; ++i)
            patterns.push_back(biased << 23 | (random() & 0x7FFFFF));
    }
    expect_as_reference(patterns);
}

TEST(NumberText, MatchesTheRuleAroundPowersOfTen) {
    std::vector<std::uint32_t> patterns;
    for (int k = -46; k <= 38; ++k) {
        // At k = -46 the power is too small for a float and becomes zero, so the sweep also starts
        // from the very bottom of the range.
        const float power = static_cast<float>(std::pow(10.0, k));
        const std::uint32_t bits = zt::bit_cast<std::uint32_t>(power);
        for (std::uint32_t step = 0; step <= 16; ++step) {
            patterns.push_back(bits + step);
            // Adjacent bit patterns are adjacent floats, so this walks 16 values down. The guard
            // stops the unsigned subtraction from wrapping below zero.
            if (bits >= step) patterns.push_back(bits - step);
        }
    }
    expect_as_reference(patterns);
}

// Values whose 8th digit is about to be 4 or 5, so the cut and the carry through nines
// (including the double rounding through 16 digits) decide the result.
TEST(NumberText, MatchesTheRuleAtTheSeventhDigitCut) {
    std::mt19937 random(42);
    std::vector<std::uint32_t> patterns;
    const double nines[] = {9999999.0, 999999.0, 1999999.0, 1234599.0, 9999990.0};
    for (int i = 0; i < 40000; ++i) {
        // The first 225 rounds use the values with runs of nines, 45 times each with varying
        // exponents; later ones draw a random seven-digit number.
        const double seven =
            i < 5 * 45 ? nines[i % 5] : static_cast<double>(1000000 + random() % 9000000);
        const int exponent = static_cast<int>(random() % 84) - 52;
        // Adding 0.5 puts a 5 in the place after the units. Converting to float moves the value
        // slightly to either side, and the neighbours within two steps cover both outcomes.
        // Targets that become zero at the low end are skipped.
        const float target = static_cast<float>((seven + 0.5) * std::pow(10.0, exponent));
        if (!std::isfinite(target) || target == 0.0f) continue;
        const std::uint32_t bits = zt::bit_cast<std::uint32_t>(target);
        for (std::uint32_t step = 0; step <= 2; ++step) {
            patterns.push_back(bits + step);
            patterns.push_back(bits - step);
        }
    }
    expect_as_reference(patterns);
}

// print_number places the whole text, trailing space included, by the fit rule.
class PrintNumber : public ConsoleTest {
  protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        start_screen();
    }

    // Reads the cells without dropping blanks, because the tests depend on the leading and
    // trailing spaces of the printed number.
    static std::string cells(int row, int first, int last) {
        std::string s;
        for (int col = first; col <= last; ++col)
            s.push_back(static_cast<char>(machine::display.at(row, col).character));
        return s;
    }
};

TEST_F(PrintNumber, WritesTheTextAndOneSpaceWhereItFits) {
    screen.cursor_col = 76;  // room for exactly the five bytes of " 440 "
    print_number(440.0f);
    EXPECT_EQ(cells(1, 76, 80), " 440 ");
    EXPECT_EQ(screen.cursor_row, 1);
    // After filling column 80 the cursor waits at 81 on the same row; the move to the next row is
    // not made yet.
    EXPECT_EQ(screen.cursor_col, 81);
}

TEST_F(PrintNumber, StartsANewRowRatherThanSplittingTheNumber) {
    screen.cursor_col = 77;  // room for four: the trailing space counts
    print_number(440.0f);
    // The number moves as a whole, so the four cells left on row 1 remain blank.
    EXPECT_EQ(cells(1, 77, 80), "    ");
    EXPECT_EQ(cells(2, 1, 5), " 440 ");
    EXPECT_EQ(screen.cursor_row, 2);
    EXPECT_EQ(screen.cursor_col, 6);
}

TEST_F(PrintNumber, ValueLineOnTheScreen) {
    print_number(440.0f);
    print_text("Hz   ");
    print_number(440.0f / 1000.0f);
    print_line("KHz");
    // The first number takes columns 1 to 5 with its two blanks, "Hz" and its padding 6 to 10, the
    // second number 11 to 15, and "KHz" ends in column 18.
    EXPECT_EQ(cells(1, 1, 20), " 440 Hz    .44 KHz  ");
    EXPECT_EQ(screen.cursor_row, 2);
    EXPECT_EQ(screen.cursor_col, 1);
}

TEST_F(PrintNumber, FitsByTheOutputColumnOnARedirectedOutput) {
    redirect_output();
    start_screen();
    // With redirected output the fit is judged by output_col instead of the screen cursor. Four
    // bytes from column 76 end at 79 and fit; seven from column 78 do not, so a line end comes
    // first and the column is 8 afterwards.
    screen.output_col = 76;
    print_number(-0.5f);
    EXPECT_EQ(output.take_output(), "-.5 ");
    screen.output_col = 78;
    print_number(32767.0f);
    EXPECT_EQ(output.take_output(), "\r\n 32767 ");
    EXPECT_EQ(screen.output_col, 8);
}

}  // namespace
}  // namespace zt
