/*
 * Shows two fixed text pages, each followed by a question loop that reads typed lines. The page
 * itself is printed once; an answer that is not accepted clears the screen, and only the question
 * comes back. Both loops share one helper for the answer, and its true result is the only way they
 * return to the caller.
 */
#include "app/info_screens.hpp"

#include <variant>

#include "console/keyboard.hpp"
#include "console/line_editor.hpp"
#include "console/screen.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/version.hpp"

namespace zt {

namespace {

// FEh is the small black square of the text screen's character set.
const Text bullet = "\xFE ";

// The answer of one "What now?" block: true for "1" (back to the menu); "2" ends the program;
// false for anything else.
bool back_to_menu() {
    Text choice;
    // Asking for InputItemKind::text has to yield the Text alternative, because std::get throws on
    // any other.
    assign_text(choice, std::get<Text>(input_item("", true, true, InputItemKind::text)));
    if (text_equals(choice, "1")) return true;
    if (text_equals(choice, "2")) end_program();
    return false;
}

}  // namespace

void about_screen() {
    clear_screen();
    print_line("Zephyrtone by the Zephyrtone developers, 2026");
    // The conversion to Text gives + a string operand; two plain character pointers cannot be
    // added.
    print_line("Version " + Text(program_version));
    print_line("");
    print_line("VERSION HISTORY:");
    print_line("Version 1.1:");
    print_line(bullet +
               "Fixed a bug where people could enter a value outside the allowed range as the");
    print_line("  initial frequency");
    print_line(bullet + "Fixed a bug where the programme would crash on a non-integer value being");
    print_line("  entered as the initial frequency");
    print_line(bullet + "One now has to press a key to get to past the opening screen rather than");
    print_line("  Waiting - this should speed use of the programme up for people who have");
    print_line("  Used it before, and allowed those who haven't to read the screen properly");
    print_line("");
    print_line("");
    for (;;) {
        print_line("");
        print_line("What now?");
        print_line("1 = Back to menu");
        print_line("2 = Exit");
        if (back_to_menu()) return;
        clear_screen();
    }
}

void controls_screen() {
    clear_screen();
    // The upper letters add the value printed below them and the lower letters subtract it: W is
    // +10, S is -10. The pairs mirror step_keys in the tone generator, so a change there has to be
    // repeated here.
    print_line("Letter      Q  W   E   R      ");
    print_line("   +                          ");
    print_line("Value       1  10 100 1000    ");
    print_line("   -                          ");
    print_line("Letter      A  S   D   F      ");
    print_line("ESC = Exit");
    print_line("");
    print_line("");
    // No blank line is printed inside this loop, so a repeated question starts on the top row.
    for (;;) {
        print_line("What now?");
        print_line("1 = Back to Menu");
        print_line("2 = Exit");
        if (back_to_menu()) return;
        clear_screen();
    }
}

}  // namespace zt
