#pragma once
// The Screen service: a teletype cursor over the 80x25 text buffer, with the text window of
// rows 1-24 and the redirected form of standard output.
#include <cstdint>

#include "console/text.hpp"

namespace zt {

struct Screen {
    int columns = 80;  // W
    int rows = 25;     // R
    int window_top = 1;
    int window_bottom = 24;  // R - 1
    int cursor_row = 1;      // 1..R
    int cursor_col = 1;      // 1..W+1; W+1: the row is full, the next glyph goes to the next row
    std::uint8_t text_attribute = 0x07;
    bool cursor_shown = false;
    int screen_mode = 0;
    bool colour = true;
    int active_page = 0;
    int visible_page = 0;
    bool stdout_redirected = false;
    bool stdin_redirected = false;
    int output_col = 1;             // column on a redirected standard output, for the fit rule
    bool scroll_scheduled = false;  // screen_setup found the cursor on row R
    bool operation_ran = false;     // a Screen operation has run: screen_restore has work
};

extern Screen screen;

// Blanks all rows in attribute 07h; cursor to row 1, column 1.
void clear_screen();
// Makes sure the display is in colour text mode; a mode other than 0 raises error 5.
void set_text_mode(int mode);
// Fit rule, then every byte through put_char; the cursor stays behind the text.
void print_text(const Text& text);
// print_text, then new_line.
void print_line(const Text& text);
// The character writer: an action for 07h, 09h-0Dh, 1Ch-1Fh, a glyph for every other byte.
void put_char(std::uint8_t byte);
// Cursor to column 1 of the next row of the text window, scrolling at its bottom.
void new_line();
// Rows 2..R-1 move up one row, row R-1 becomes blank, row R is untouched.
void scroll_window();
// The line-input form of put_char, always on the display: every byte is a glyph, written at
// the cursor with the wrapping and scrolling of put_char.
void put_glyph(std::uint8_t byte);
// Puts the cursor at (row, col), col 1..W+1, without writing anything.
void place_cursor(int row, int col);
// Applies the fit rule for a text of `length` bytes about to be written.
void fit_text(int length);
// Reads the display and the console flags into the screen state (start-up).
void screen_setup();
// Puts the display's start state back and shows the cursor (program end).
void screen_restore();
// Takes the cursor position over from the display after direct console output moved it.
void screen_sync_cursor();

}  // namespace zt
