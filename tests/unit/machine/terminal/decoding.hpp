#pragma once
// Bytes through a KeyDecoder as the terminal would deliver them, and keys as comparable text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/bios.hpp"
#include "machine/terminal/key_decoder.hpp"

namespace zt::machine {

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Everything the bytes give, pushed `read` bytes at a time, a held sequence included (as after
// the Esc wait).
inline std::vector<RawKey> decode_all(KeyDecoder& decoder, std::string_view bytes,
                                      std::size_t read = std::string_view::npos) {
    std::vector<RawKey> keys;
    if (read == std::string_view::npos || read == 0) read = bytes.size() + 1;
    for (std::size_t at = 0; at < bytes.size(); at += read)
        decoder.push(as_bytes(bytes.substr(at, read)), keys);
    if (decoder.holding()) decoder.force(keys);
    return keys;
}

inline std::string describe(const std::vector<RawKey>& keys) {
    std::string text;
    for (const RawKey& key : keys)
        text += "(" + std::to_string(key.character) + "," + std::to_string(key.scan) + ")";
    return text;
}

}  // namespace zt::machine
