// SCAFFOLD: replaced by the console/ work.
#include "console/line_editor.hpp"

namespace zt {
LineEditor line_editor;
Text edit_line() { return {}; }
std::variant<Text, float> input_item(const Text&, bool, bool, InputItemKind kind,
                                     std::source_location) {
    if (kind == InputItemKind::single) return 0.0f;
    return Text{};
}
}  // namespace zt
