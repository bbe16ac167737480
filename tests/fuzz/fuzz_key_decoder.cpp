// Arbitrary terminal bytes through the key decoder. The first byte picks the terminal type (its
// value mod 5) and the character set (bit 2) and seeds how the rest is cut into reads; the rest is
// what the terminal sent. Invariants: the keys do not depend on how the bytes were cut into reads
// (all at once, byte by byte, pieces of 1 to 16 bytes), short of a wait that forces a held
// sequence; no key is 0, 0 (the console has no Ctrl-Break); every key used at least one byte; after
// the forced end nothing is held and the decoder reads a plain key again; plain printable ASCII
// comes out as exactly those characters.
//
// Loading a terminfo entry costs far more than decoding a few bytes, so each setup keeps its
// decoders from input to input; the check that a plain key reads plainly after each input is
// what makes sure that nothing is carried over.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/bios.hpp"
#include "machine/terminal/key_decoder.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace zt {
namespace {

using machine::KeyDecoder;
using machine::RawKey;

// st and mlterm have sequences of their own (CSI M is a key in st, not a mouse report).
constexpr const char* terminal_types[] = {"xterm-256color", "tmux-256color", "screen", "linux",
                                          "rxvt-unicode",   "st-256color",   "mlterm"};
constexpr std::size_t terminal_count = std::size(terminal_types);

// The upper half of an 8-bit locale: Latin-1, where byte and character number agree.
std::array<char32_t, 128> latin_upper_half() {
    std::array<char32_t, 128> half{};
    for (std::size_t i = 0; i < half.size(); ++i)
        half[i] = static_cast<char32_t>(0x80 + i);
    return half;
}

std::string shown_keys(const std::vector<RawKey>& keys) {
    std::string shown;
    for (const RawKey& key : keys) {
        shown += "(" + std::to_string(key.character) + "," + std::to_string(key.scan) + ")";
    }
    return shown;
}

std::vector<RawKey> decode(KeyDecoder& decoder, std::span<const std::uint8_t> bytes,
                           std::span<const std::size_t> cuts) {
    std::vector<RawKey> keys;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        decoder.push(bytes.subspan(at, cut - at), keys);
        at = cut;
    }
    decoder.push(bytes.subspan(at), keys);
    if (decoder.holding()) decoder.force(keys);
    return keys;
}

}  // namespace
}  // namespace zt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zt;
    if (size < 1) return -1;
    const std::uint8_t setup = data[0];
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const std::string_view sent(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t terminal = setup % terminal_count;
    const bool utf8 = (setup & 4) == 0;
    std::uint32_t cut_state = 0x9E3779B9u ^ (setup >> 3) ^ static_cast<std::uint32_t>(size);

    static std::unique_ptr<KeyDecoder> decoders[3][terminal_count][2];
    for (auto& cutting : decoders) {
        if (!cutting[terminal][utf8]) {
            cutting[terminal][utf8] =
                std::make_unique<KeyDecoder>(terminal_types[terminal], utf8, latin_upper_half());
        }
    }
    KeyDecoder& whole = *decoders[0][terminal][utf8];
    KeyDecoder& bytewise = *decoders[1][terminal][utf8];
    KeyDecoder& pieces = *decoders[2][terminal][utf8];
    const std::vector<RawKey> keys = decode(whole, bytes, {});
    fuzz_check(!whole.holding(), "nothing held after the forced end", sent);

    std::vector<std::size_t> cuts;
    for (std::size_t cut = 1; cut < bytes.size(); ++cut)
        cuts.push_back(cut);
    const std::vector<RawKey> one_by_one = decode(bytewise, bytes, cuts);
    fuzz_check(keys == one_by_one, "the same keys read all at once and byte by byte",
               std::string(sent) + " -> " + shown_keys(keys) + " / " + shown_keys(one_by_one));

    cuts.clear();
    for (std::size_t cut = 0;;) {
        cut_state ^= cut_state << 13;
        cut_state ^= cut_state >> 17;
        cut_state ^= cut_state << 5;
        cut += 1 + cut_state % 16;
        if (cut >= bytes.size()) break;
        cuts.push_back(cut);
    }
    const std::vector<RawKey> piecewise = decode(pieces, bytes, cuts);
    fuzz_check(keys == piecewise, "the same keys however the bytes were cut into reads",
               std::string(sent) + " -> " + shown_keys(keys) + " / " + shown_keys(piecewise));

    fuzz_check(keys.size() <= bytes.size(), "every key used a byte", sent);
    for (const RawKey& key : keys) {
        fuzz_check(key.character != 0 || key.scan != 0, "no key is 0, 0", sent);
    }
    bool plain = true;
    for (std::uint8_t byte : bytes)
        plain = plain && byte >= 0x20 && byte < 0x7F;
    if (plain) {
        std::string typed;
        for (const RawKey& key : keys)
            typed += static_cast<char>(key.character);
        fuzz_check(typed == sent, "printable ASCII comes out as typed", sent);
    }

    const std::uint8_t letter = 'q';
    for (KeyDecoder* decoder : {&whole, &bytewise, &pieces}) {
        std::vector<RawKey> after;
        decoder->push(std::span(&letter, 1), after);
        fuzz_check(after.size() == 1 && after[0].character == 'q' && !decoder->holding(),
                   "a plain key reads plainly after the forced end", sent);
    }
    return 0;
}
