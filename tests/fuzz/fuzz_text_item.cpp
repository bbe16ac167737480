// Arbitrary typed lines (at most the editor's 255 bytes) through the text item parser, held
// against the rule written out plainly: leading spaces skipped; a quoted item runs to the next
// quote (or the line's end) and only spaces may follow it; otherwise the item runs to the end,
// must hold no comma, and loses its trailing spaces.
#include <cstdint>
#include <optional>
#include <string_view>

#include "console/items.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace zt {
namespace {

std::optional<Text> text_item_rule(std::string_view line) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return Text{};
    line.remove_prefix(start);
    if (line.front() == '"') {
        line.remove_prefix(1);
        const auto close = line.find('"');
        if (close == std::string_view::npos) return Text(line);
        if (line.find_first_not_of(' ', close + 1) != std::string_view::npos) return std::nullopt;
        return Text(line.substr(0, close));
    }
    if (line.find(',') != std::string_view::npos) return std::nullopt;
    return Text(line.substr(0, line.find_last_not_of(' ') + 1));
}

}  // namespace
}  // namespace zt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 255) return -1;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const std::optional<zt::Text> item = zt::parse_text_item(line);
    const std::optional<zt::Text> expected = zt::text_item_rule(line);
    zt::fuzz_check(item == expected,
                   item ? (expected ? "a different item" : "an item from a refused line")
                        : "a refused line that holds one item",
                   line);
    return 0;
}
