#pragma once
// A key as the PC's keyboard BIOS delivered it: a character byte and a scan code (0 and the scan
// code for an extended key).
#include <cstdint>

namespace zt::machine {

struct RawKey {
    std::uint8_t character = 0;
    std::uint8_t scan = 0;
    bool operator==(const RawKey&) const = default;
};

}  // namespace zt::machine
