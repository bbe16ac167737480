#include "app/menus.hpp"

#include <variant>

#include "app/info_screens.hpp"
#include "app/tone_generator.hpp"
#include "console/keyboard.hpp"
#include "console/line_editor.hpp"
#include "console/screen.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/version.hpp"

namespace zt {

void title_screen() {
    clear_screen();
    set_text_mode(0);
    // Exactly one row wide: the line end after it lands on the next row, not one further.
    print_line("Welcome to the Zephyrtone." + Text(54, ' '));
    print_line("  v " + Text(program_version));
    print_line("");
    print_line("");
    print_line("Press any key to enter the programme.");
    Text key;
    do {
        // Sleeps until a key may be there instead of spinning on poll_key.
        await_key();
        assign_text(key, poll_key());
    } while (key.empty());
    main_menu();
}

void main_menu() {
    Text choice;
    for (;;) {
        clear_screen();
        print_line("What would you like to do?");
        print_line("1 = Start the Zephyrtone");
        print_line("2 = About the Zephyrtone");
        print_line("3 = Learn the controls");
        print_line("4 = Exit");
        assign_text(choice, std::get<Text>(input_item("", true, true, InputItemKind::text)));
        // Each screen returns here, so coming back to the menu never deepens the stack.
        if (text_equals(choice, "1")) {
            tone_generator();
        } else if (text_equals(choice, "2")) {
            about_screen();
        } else if (text_equals(choice, "3")) {
            controls_screen();
        } else if (text_equals(choice, "4")) {
            end_program();
        }
    }
}

}  // namespace zt
