#pragma once
// Prompted line input: the LineEditor and input_item with its two item parsers.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "compat/cxx20.hpp"
#include "console/text.hpp"

namespace zt {

enum class InputItemKind : std::uint8_t { text, single };

struct LineEditor {
    std::string line;  // at most 255 bytes
    int cursor = 0;    // 0..line.size()
    bool insert_mode = false;
    std::string typeahead_group;  // up to 16 typed characters waiting to be put
};

extern LineEditor line_editor;

// Edits one line from the keyboard (or redirected standard input) and returns it; `site` names
// input_item's caller, for the report when redirected input ends first.
Text edit_line(SourceLocation site = SourceLocation::current());

// Shows the prompt (and "? "), edits a line and converts it; asks again until it parses.
// `site` names the caller, for the location of an error report.
std::variant<Text, float> input_item(const Text& prompt, bool show_question_mark,
                                     bool end_line_after_enter, InputItemKind kind,
                                     SourceLocation site = SourceLocation::current());

// True when typing `line` (each byte a key) and Enter at input_item of `kind` gives an item at
// once: every byte a printable ASCII character, no more than the editor takes, and the item
// parses (no "Redo from start", no Overflow).
bool line_accepted(std::string_view line, InputItemKind kind);

}  // namespace zt
