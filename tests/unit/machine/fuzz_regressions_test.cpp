// Inputs that the key decoder fuzzer found: malformed control sequences that a terminal passes
// through from a paste or a stray byte stream. Each gives the same keys however it is cut into
// reads, and leaves the decoder reading the next key.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "machine/bios.hpp"
#include "machine/terminal/key_decoder.hpp"
#include "tests/unit/machine/terminal/decoding.hpp"

namespace zt::machine {
namespace {

RawKey ch(int c) {
    return RawKey{static_cast<std::uint8_t>(c), 0};
}

struct Case {
    const char* name;
    std::string bytes;
    std::vector<RawKey> keys;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class FuzzRegressions : public testing::TestWithParam<Case> {};

TEST_P(FuzzRegressions, GiveTheirKeysHoweverCutAndLeaveTheDecoderReadingKeys) {
    const Case& c = GetParam();
    for (const std::size_t read :
         {c.bytes.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        KeyDecoder decoder;
        EXPECT_EQ(describe(decode_all(decoder, c.bytes, read)), describe(c.keys))
            << "read " << read << " bytes at a time";
        EXPECT_FALSE(decoder.holding());
        EXPECT_EQ(describe(decode_all(decoder, "q", 1)), describe({ch('q')}));
    }
}

// libtermkey 0.22 reads out of bounds (SIGSEGV) on the first six as they stand; on the rest it
// hands back a key made of fields it never set or left from before, or takes a raw 9Bh for CSI.
// In UTF-8 a raw 9Bh is a stray continuation byte: dropped alone, what follows it is typing.
INSTANTIATE_TEST_SUITE_P(
    KeyDecoder, FuzzRegressions,
    testing::Values(
        Case{"CsiIntermediateUp", "\x1b[!A", {}},
        Case{"C1CsiIntermediateShiftTab", "\x9b!Z", {ch('!'), ch('Z')}},
        Case{"CsiParameterSpaceUp", "\x1b[1 A", {}},
        // ESC breaks the CSI off; ESC " is Alt-", which no PC key gives.
        Case{"CsiEscQuoteHome", "\x1b[\x1b\"H", {ch('H')}},
        Case{"C1CsiHighBytesDash",
             "\x9b"
             "2\xff\xff\xff\xff-\x93\x93R",
             {ch('2'), ch('-'), ch('R')}},
        Case{"CsiUOverflowingNumber", "\x1b[1111111111111111111111111111111u", {}},
        Case{"CsiEqualsEnd", "\x1b[=F", {}}, Case{"CsiQuestionUp", "\x1b[?A", {}},
        Case{"CsiGreaterEnd", "\x1b[>F", {}}, Case{"CsiQuestionShiftTab", "\x1b[?5Z", {}},
        Case{"CsiTildeWithoutNumber", "\x1b[~", {}},
        Case{"C1CsiNulParametersU",
             std::string("\x9b\0\0\0u", 5),
             {RawKey{0, 3}, RawKey{0, 3}, RawKey{0, 3}, ch('u')}},
        Case{"C1CsiTildeX", "\x9b~X", {ch('~'), ch('X')}},
        Case{"C1CsiControlParametersU", "\x9b\x01\x01u", {ch(1), ch(1), ch('u')}},
        // libtermkey takes CSI 27~ for modifyOtherKeys and reads a third parameter never sent.
        Case{"CsiTwentySevenTildeAfterPgUp", "\x1b[5~\x1b[27~", {RawKey{0, 73}}},
        Case{"CsiTwentySevenSemicolonTilde", "\x1b[27;~b", {ch('b')}}),
    [](const testing::TestParamInfo<Case>& param_info) {
        return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace zt::machine
