// Inputs that the key decoder fuzzer found: malformed control sequences that a terminal passes
// through from a paste or a stray byte stream. None of them is a key; each must leave the
// decoder able to read the next key, and must not depend on how the bytes were cut into reads.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "machine/bios.hpp"
#include "machine/key_decoder.hpp"

namespace zt::machine {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<RawKey> decode_all(KeyDecoder& decoder, std::string_view bytes, std::size_t read) {
    std::vector<RawKey> keys;
    for (std::size_t at = 0; at < bytes.size(); at += read)
        decoder.push(as_bytes(bytes.substr(at, read)), keys);
    if (decoder.holding()) decoder.force(keys);
    return keys;
}

struct Case {
    const char* name;
    std::string bytes;
};

class FuzzRegressions : public testing::TestWithParam<Case> {};

TEST_P(FuzzRegressions, GiveNoKeyAndLeaveTheDecoderReadingKeys) {
    const std::string& bytes = GetParam().bytes;
    for (const std::size_t read : {bytes.size(), std::size_t{1}}) {
        KeyDecoder decoder;
        EXPECT_TRUE(decode_all(decoder, bytes, read).empty())
            << "read " << read << " bytes at a time";
        EXPECT_EQ(decode_all(decoder, "q", 1), (std::vector<RawKey>{RawKey{'q', 0}}));
    }
}

// libtermkey 0.22 reads out of bounds (SIGSEGV) on the first six; on the rest it hands back a
// key made of fields it never set or left from before (ESC [ ~ is Insert when it came in one
// read, no key when it came byte by byte).
INSTANTIATE_TEST_SUITE_P(
    KeyDecoder, FuzzRegressions,
    testing::Values(Case{"CsiIntermediateUp", "\x1b[!A"},
                    Case{"C1CsiIntermediateShiftTab", "\x9b!Z"},
                    Case{"CsiParameterSpaceUp", "\x1b[1 A"},
                    Case{"CsiEscQuoteHome", "\x1b[\x1b\"H"},
                    Case{"C1CsiHighBytesDash",
                         "\x9b"
                         "2\xff\xff\xff\xff-\x93\x93R"},
                    Case{"CsiUOverflowingNumber", "\x1b[1111111111111111111111111111111u"},
                    Case{"CsiEqualsEnd", "\x1b[=F"}, Case{"CsiQuestionUp", "\x1b[?A"},
                    Case{"CsiGreaterEnd", "\x1b[>F"}, Case{"CsiTildeWithoutNumber", "\x1b[~"},
                    Case{"C1CsiNulParametersU", std::string("\x9b\0\0\0u", 5)}),
    [](const testing::TestParamInfo<Case>& param_info) {
        return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace zt::machine
