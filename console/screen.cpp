/*
 * Keeps the text screen: cursor, window and scrolling, with cells written into machine::display
 * and positions held in the shared screen object. screen_setup starts a run, and output calls go
 * through start_operation, which carries out a scroll that setup may have put off. Text goes
 * either to redirected standard output or to the screen, where control codes act and other bytes
 * are stored as glyphs; put_glyph draws on the screen in both cases. fit_text decides beforehand
 * whether a text needs a new row.
 */
#include "console/screen.hpp"

#include <algorithm>
#include <string>

#include "machine/bios.hpp"
#include "machine/dos.hpp"
#include "runtime/errors.hpp"
#include "tone/speaker.hpp"

namespace zt {

Screen screen;

namespace {

constexpr std::uint8_t blank = 0x20;

// A full row hands W+1 on as it is: the terminal shows it on column W, and the teletype of
// direct console output then starts its first byte on the next row instead of over column W.
void show_cursor_position() {
    machine::display.cursor_row = screen.cursor_row;
    machine::display.cursor_col = screen.cursor_col;
}

void blank_row(int row) {
    for (int col = 1; col <= screen.columns; ++col)
        machine::display.at(row, col) = {blank, screen.text_attribute};
}

void blank_screen() {
    for (int row = 1; row <= screen.rows; ++row)
        blank_row(row);
}

// Carries out what screen_setup left for the first operation of the run.
void start_operation() {
    if (screen.operation_ran) return;
    // Both flags change before scroll_window, which calls back into this function; the nested call
    // then returns at once.
    screen.operation_ran = true;
    if (screen.scroll_scheduled) {
        screen.scroll_scheduled = false;
        scroll_window();
    }
}

void store_glyph(std::uint8_t byte) {
    // The wrap is put off until a byte needs the next row, so a text that just fills the window's
    // last row does not scroll.
    if (screen.cursor_col > screen.columns) new_line();
    machine::display.at(screen.cursor_row, screen.cursor_col) = {byte, screen.text_attribute};
    ++screen.cursor_col;
    show_cursor_position();
}

bool in_window(int row) {
    // screen_setup leaves the last screen row outside the window, where the vertical moves have no
    // effect.
    return row >= screen.window_top && row <= screen.window_bottom;
}

void ring_bell() {
    speaker_wait_idle();
    machine::direct_console_output(0x07);
}

// Appends the bytes that handle 1 gets for `byte` and keeps output_col with them.
void redirected_form(std::uint8_t byte, std::string& out) {
    switch (byte) {
        case 0x0A:
        case 0x0D:
            // Both codes become the pair, and the column count restarts at 1, which fit_text reads
            // in place of the screen cursor.
            out += "\r\n";
            screen.output_col = 1;
            return;
        case 0x0B:
        case 0x0C:
            screen.output_col = 1;
            break;
        case 0x09:
            break;
        default:
            ++screen.output_col;
            break;
    }
    out += static_cast<char>(byte);
}

void put_screen_char(std::uint8_t byte) {
    switch (byte) {
        case 0x07:
            ring_bell();
            return;
        case 0x09:
            // At least one blank, then on until the column is one past a multiple of 8: column 6
            // goes to 9, and 9 goes to 17.
            do {
                store_glyph(blank);
            } while ((screen.cursor_col - 1) % 8 != 0);
            return;
        case 0x0A:
        case 0x0D:
            new_line();
            return;
        case 0x0B:
            place_cursor(screen.window_top, 1);
            return;
        case 0x0C:
            blank_screen();
            place_cursor(screen.window_top, 1);
            return;
        case 0x1C:
            // At the last column or beyond, the cursor goes to the start of the next row, but does
            // not leave the window or scroll.
            if (screen.cursor_col + 1 <= screen.columns) {
                place_cursor(screen.cursor_row, screen.cursor_col + 1);
            } else if (in_window(screen.cursor_row) && screen.cursor_row != screen.window_bottom) {
                place_cursor(screen.cursor_row + 1, 1);
            }
            return;
        case 0x1D:
            if (screen.cursor_col > 1) {
                place_cursor(screen.cursor_row, screen.cursor_col - 1);
            } else if (in_window(screen.cursor_row) && screen.cursor_row != screen.window_top) {
                place_cursor(screen.cursor_row - 1, screen.columns);
            }
            return;
        case 0x1E:
            if (in_window(screen.cursor_row) && screen.cursor_row != screen.window_top)
                place_cursor(screen.cursor_row - 1, screen.cursor_col);
            return;
        case 0x1F:
            if (in_window(screen.cursor_row) && screen.cursor_row != screen.window_bottom)
                place_cursor(screen.cursor_row + 1, screen.cursor_col);
            return;
        default:
            store_glyph(byte);
            return;
    }
}

}  // namespace

void clear_screen() {
    start_operation();
    blank_screen();
    screen.cursor_shown = false;
    machine::display.cursor_shape = machine::CursorShape::hidden;
    place_cursor(1, 1);
}

void set_text_mode(int mode) {
    start_operation();
    if (mode != 0) raise_error(5);
    // The stand-in display is always the 80x25 colour text screen: already in the wanted state.
}

void print_text(const Text& text) {
    start_operation();
    fit_text(static_cast<int>(text.size()));
    if (screen.stdout_redirected) {
        // One write for the whole text: a byte-sized write per character would cost a system
        // call each on a pipe.
        std::string out;
        out.reserve(text.size() + 8);
        for (const char c : text)
            redirected_form(static_cast<std::uint8_t>(c), out);
        machine::write_stdout(out);
        return;
    }
    for (const char c : text)
        put_screen_char(static_cast<std::uint8_t>(c));
}

void print_line(const Text& text) {
    print_text(text);
    put_char(0x0D);
}

void put_char(std::uint8_t byte) {
    start_operation();
    if (screen.stdout_redirected) {
        std::string out;
        redirected_form(byte, out);
        machine::write_stdout(out);
        return;
    }
    put_screen_char(byte);
}

// Draws control codes too as glyphs, and on the screen even when output is redirected; the line
// editor's echo relies on that.
void put_glyph(std::uint8_t byte) {
    start_operation();
    store_glyph(byte);
}

void place_cursor(int row, int col) {
    screen.cursor_row = std::clamp(row, 1, screen.rows);
    screen.cursor_col = std::clamp(col, 1, screen.columns + 1);
    show_cursor_position();
}

void new_line() {
    start_operation();
    screen.cursor_col = 1;
    // On 25 rows the window ends at 24: from 25 the cursor goes up to 24 and the window scrolls,
    // at 24 it stays while the text scrolls, above that it moves down.
    if (screen.cursor_row == screen.rows) {
        screen.cursor_row = screen.rows - 1;
        scroll_window();
    } else if (screen.cursor_row != screen.window_bottom) {
        ++screen.cursor_row;
    } else {
        scroll_window();
    }
    show_cursor_position();
}

void scroll_window() {
    start_operation();
    auto& cells = machine::display.cells;
    const auto row_start = [](int row) {
        return cells.begin() + (row - 1) * machine::text_columns;
    };
    // Top down, so that a row is copied before it is overwritten.
    for (int row = screen.window_top; row < screen.window_bottom; ++row)
        std::copy_n(row_start(row + 1), screen.columns, row_start(row));
    blank_row(screen.window_bottom);
}

void fit_text(int length) {
    start_operation();
    const int col = screen.stdout_redirected ? screen.output_col : screen.cursor_col;
    const int room = screen.columns - (col - 1);
    // With 80 columns, column 71 leaves room for 10: 11 bytes start a new row. At column 1 a text
    // too long for a row stays, as a new row would gain nothing.
    if (length > room && col != 1) put_char(0x0D);
}

void screen_setup() {
    const bool stdout_redirected = !machine::stdout_is_console();
    const bool stdin_redirected = !machine::stdin_is_console();
    screen = Screen{};
    screen.columns = machine::text_columns;
    screen.rows = machine::text_rows;
    screen.window_top = 1;
    screen.window_bottom = screen.rows - 1;
    screen.stdout_redirected = stdout_redirected;
    screen.stdin_redirected = stdin_redirected;
    screen.cursor_row = std::clamp(machine::display.cursor_row, 1, screen.rows);
    screen.cursor_col = std::clamp(machine::display.cursor_col, 1, screen.columns);
    // A start on the last row needs a scroll, but it waits for the first operation, so a run
    // without output leaves the screen's text as it was.
    if (screen.cursor_row == screen.rows) {
        screen.cursor_row = screen.rows - 1;
        screen.scroll_scheduled = true;
    }
    machine::display.cursor_shape = machine::CursorShape::hidden;
}

void screen_restore() {
    if (!screen.operation_ran) return;
    // The console's own restore shows the cursor again in its default shape; here it only has
    // to stand where the last output left it.
    screen.cursor_shown = false;
    machine::display.cursor_shape = machine::CursorShape::hidden;
    show_cursor_position();
}

void screen_sync_cursor() {
    // Takes over where the display's cursor stands now; one past the last column is allowed,
    // unlike in screen_setup.
    screen.cursor_row = std::clamp(machine::display.cursor_row, 1, screen.rows);
    screen.cursor_col = std::clamp(machine::display.cursor_col, 1, screen.columns + 1);
}

}  // namespace zt
