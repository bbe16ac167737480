#pragma once
// A broken invariant is a finding: name it, show the bytes involved, and abort so that
// libFuzzer keeps the input as a crash file.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zt {

// The bytes as C-style text: printable ASCII as is, everything else as \xHH.
inline std::string shown_bytes(std::string_view bytes) {
    std::string shown;
    for (unsigned char byte : bytes) {
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            shown += static_cast<char>(byte);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        }
    }
    return shown;
}

inline void fuzz_check(bool holds, const char* invariant, std::string_view context) {
    if (holds) return;
    std::fprintf(stderr, "broken invariant: %s\n  with: \"%s\"\n", invariant,
                 shown_bytes(context).c_str());
    std::abort();
}

}  // namespace zt
