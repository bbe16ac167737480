// SCAFFOLD: replaced by the console/ work.
#include "console/screen.hpp"

namespace zt {
Screen screen;
void clear_screen() {}
void set_text_mode(int) {}
void print_text(const Text&) {}
void print_line(const Text&) {}
void put_char(std::uint8_t) {}
void new_line() {}
void scroll_window() {}
void fit_text(int) {}
void screen_setup() {}
void screen_restore() {}
void screen_sync_cursor() {}
}  // namespace zt
