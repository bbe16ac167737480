/*
 * Turns one typed or redirected line into a text or a number. input_item writes the prompt, gets a
 * line from edit_line and asks again until a parser accepts it. edit_line resets the shared
 * line_editor and runs one Editing, which maps each key or byte to an Action. Typed bytes gather
 * in a group that goes into the line together, before any other action is performed. The line and
 * its cursor index live in line_editor, while Editing tracks where the screen cursor stands in
 * that text, and each edit brings the two together again.
 */
#include "console/line_editor.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "console/items.hpp"
#include "console/keyboard.hpp"
#include "console/screen.hpp"
#include "machine/bios.hpp"
#include "machine/dos.hpp"
#include "runtime/errors.hpp"
#include "tone/speaker.hpp"

namespace zt {

// Shared state of the current edit. Editing holds a reference to it and edit_line resets it, so a
// second edit started during the first would wipe the first one's line.
LineEditor line_editor;

namespace {

constexpr std::size_t max_line_bytes = 255;
// A full group goes into the line before the next byte is added, so the 17th byte of a burst
// starts a new group.
constexpr std::size_t max_group_bytes = 16;
constexpr std::uint16_t input_past_end = 62;
// Used only to look up a message for the user; it is never raised as an error.
constexpr std::uint16_t redo_from_start = 0x8000;

enum class Action : std::uint8_t {
    type,
    finish,
    delete_left,
    delete_at_cursor,
    tab,
    switch_insert,
    cursor_left,
    cursor_right,
    to_start,
    to_end,
    word_left,
    word_right,
    erase_to_end,
    erase_line,
    break_line,
    nothing,
    nothing_in_overwrite,  // does nothing, but only after insert mode is off
    bell,
    end_of_input,
};

// byte has a meaning only with Action::type; the other actions leave it 0.
struct Input {
    Action action = Action::nothing;
    std::uint8_t byte = 0;  // the character typed
};

// Tells which actions end insert mode before they run. switch_insert must stay out of this list:
// with the mode cleared first, its toggle could only ever turn the mode on. Deletions, tab, typing
// and the bell keep the mode.
bool insert_mode_off_first(Action action) {
    switch (action) {
        case Action::finish:
        case Action::cursor_left:
        case Action::cursor_right:
        case Action::to_start:
        case Action::to_end:
        case Action::word_left:
        case Action::word_right:
        case Action::erase_to_end:
        case Action::erase_line:
        case Action::break_line:
        case Action::nothing_in_overwrite:
            return true;
        default:
            return false;
    }
}

// Shared by the keyboard and redirected input, for bytes below 32. The codes listed together near
// the end have no editing function and go into the line as themselves.
Input control_character(std::uint8_t c) {
    switch (c) {
        case 2:
            return {Action::word_left};
        case 3:
            return {Action::break_line};
        case 5:
            return {Action::erase_to_end};
        case 6:
            return {Action::word_right};
        case 8:
            return {Action::delete_left};
        case 9:
            return {Action::tab};
        case 10:
            return {Action::nothing_in_overwrite};
        case 11:
            return {Action::to_start};
        case 13:
            return {Action::finish};
        case 14:
            return {Action::to_end};
        case 18:
            return {Action::switch_insert};
        // Unlike 10 above, this leaves insert mode as it is.
        case 20:
            return {Action::nothing};
        case 21:
        case 27:
            return {Action::erase_line};
        case 28:
            return {Action::cursor_right};
        case 29:
            return {Action::cursor_left};
        case 1:
        case 4:
        case 15:
        case 16:
        case 17:
        case 19:
        case 22:
        case 23:
        case 24:
        case 25:
        case 26:
            return {Action::type, c};
        default:  // Ctrl-G, Ctrl-L, 30, 31
            return {Action::bell};
    }
}

// Codes that map to nothing are swallowed silently and keep insert mode; a code with no entry here
// rings the bell.
Input extended_key(std::uint8_t scan) {
    switch (scan) {
        case 71:
            return {Action::to_start};
        case 75:
            return {Action::cursor_left};
        case 77:
            return {Action::cursor_right};
        case 79:
            return {Action::to_end};
        case 82:
            return {Action::switch_insert};
        case 83:
            return {Action::delete_at_cursor};
        case 115:
            return {Action::word_left};
        case 116:
            return {Action::word_right};
        case 117:
            return {Action::erase_to_end};
        case 133:
        case 134:
            return {Action::nothing};
        default:
            if (scan >= 59 && scan <= 68) return {Action::nothing};
            return {Action::bell};
    }
}

Input console_input(const Key& key) {
    switch (key.kind) {
        case Key::Kind::break_key:
            return {Action::break_line};
        case Key::Kind::extended:
            return extended_key(key.code);
        case Key::Kind::character:
            break;
    }
    if (key.code < 32) return control_character(key.code);
    return {Action::type, key.code};
}

// Bytes go through the same control table as keys, so a file can move the cursor and delete too.
// Only 13 finishes a line: a 10 that follows it is read at the start of the next edit and does
// nothing there. A zero byte is typed as 254.
Input redirected_input() {
    std::uint8_t byte = 0;
    if (!machine::read_stdin_byte(byte)) return {Action::end_of_input};
    if (byte == 0) return {Action::type, 254};
    if (byte < 32) return control_character(byte);
    return {Action::type, byte};
}

// Compares plain ASCII ranges, so the result does not depend on the locale, and bytes above 127
// separate words.
bool letter_or_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void ring_bell() {
    speaker_wait_idle();
    machine::direct_console_output(0x07);
}

// One run of the editor: the line in line_editor, and where its text stands on the screen.
class Editing {
  public:
    Editing() : echo_(!(screen.stdin_redirected && screen.stdout_redirected)) {}

    Text run(const SourceLocation& site) {
        // A prompt that fills its row can leave the column one past the last, such as 81 of 80.
        // Moving to the next row first gives the edit a real column to start from.
        if (echo_ && screen.cursor_col > screen.columns) new_line();
        for (;;) {
            // Keys that arrive quickly are collected and drawn once, when no further key is
            // waiting. Redirected input skips the peek, so its groups end only when full or at
            // another action.
            if (!ed_.typeahead_group.empty() && !screen.stdin_redirected && !peek_key())
                put_group();
            const Input input = next_input();
            if (input.action == Action::type) {
                if (ed_.typeahead_group.size() == max_group_bytes) put_group();
                ed_.typeahead_group += static_cast<char>(input.byte);
                continue;
            }
            // The group must go in before the action, which works on the line and cursor, and
            // before insert mode is cleared, because those bytes were typed under the old mode.
            put_group();
            if (insert_mode_off_first(input.action)) ed_.insert_mode = false;
            if (input.action == Action::finish) return finish();
            perform(input.action, site);
        }
    }

  private:
    // The cursor is visible only while a key is awaited, and its shape shows the insert mode.
    // Redirected input returns before touching it.
    Input next_input() {
        if (screen.stdin_redirected) return redirected_input();
        screen.cursor_shown = true;
        machine::display.cursor_shape =
            ed_.insert_mode ? machine::CursorShape::half_block : machine::CursorShape::underline;
        const Key key = read_key();
        screen.cursor_shown = false;
        machine::display.cursor_shape = machine::CursorShape::hidden;
        return console_input(key);
    }

    int length() const { return static_cast<int>(ed_.line.size()); }

    void perform(Action action, const SourceLocation& site) {
        // Taken before the line changes, so redraw knows how many old glyphs to blank.
        const int old_length = length();
        switch (action) {
            case Action::delete_left:
                if (ed_.line.empty()) return;
                // At index 0 the cursor stays and the first character is erased; elsewhere it is
                // the one to the left.
                if (ed_.cursor > 0) --ed_.cursor;
                ed_.line.erase(static_cast<std::size_t>(ed_.cursor), 1);
                redraw(ed_.cursor, old_length);
                return;
            case Action::delete_at_cursor:
                if (ed_.cursor == length()) return;
                ed_.line.erase(static_cast<std::size_t>(ed_.cursor), 1);
                redraw(ed_.cursor, old_length);
                return;
            case Action::tab:
                // Stops are counted from the start of the line, not the screen column: index 3
                // gives 5 spaces, index 8 gives 8. In overwrite mode the spaces replace what
                // stands there.
                put(std::string(static_cast<std::size_t>(8 - ed_.cursor % 8), ' '));
                return;
            case Action::switch_insert:
                ed_.insert_mode = !ed_.insert_mode;
                return;
            case Action::cursor_left:
                if (ed_.cursor > 0) move_cursor(ed_.cursor - 1);
                return;
            case Action::cursor_right:
                if (ed_.cursor < length()) {
                    move_cursor(ed_.cursor + 1);
                } else {
                    // At the end of the line the key appends a space, through put, so the length
                    // limit still holds.
                    put(" ");
                }
                return;
            case Action::to_start:
                move_cursor(0);
                return;
            case Action::to_end:
                move_cursor(length());
                return;
            // Skips separators, then the word before them: in "ab cd" index 5 goes to 3, and 3
            // goes to 0.
            case Action::word_left: {
                int at = ed_.cursor;
                while (at > 0 && !letter_or_digit(ed_.line[static_cast<std::size_t>(at - 1)]))
                    --at;
                while (at > 0 && letter_or_digit(ed_.line[static_cast<std::size_t>(at - 1)]))
                    --at;
                move_cursor(at);
                return;
            }
            // Skips the rest of the word, then the separators after it: in "ab cd" index 0 goes to
            // 3.
            case Action::word_right: {
                int at = ed_.cursor;
                while (at < length() && letter_or_digit(ed_.line[static_cast<std::size_t>(at)]))
                    ++at;
                while (at < length() && !letter_or_digit(ed_.line[static_cast<std::size_t>(at)]))
                    ++at;
                move_cursor(at);
                return;
            }
            case Action::erase_to_end:
                ed_.line.resize(static_cast<std::size_t>(ed_.cursor));
                redraw(ed_.cursor, old_length);
                return;
            case Action::erase_line:
                ed_.line.clear();
                ed_.cursor = 0;
                redraw(0, old_length);
                return;
            case Action::break_line:
                // Leaves the screen cursor after the text, so later output does not land on top of
                // the echo.
                step_to(length());
                break_stop();
            case Action::end_of_input:
                // Input that ends without a finishing 13 raises the error at the caller's
                // location; the partial line is not returned.
                step_to(length());
                raise_error(input_past_end, location_of(site));
            case Action::bell:
                ring_bell();
                return;
            // type and finish are dealt with in run and do not get here; the other two need no
            // work beyond the insert mode change made there.
            case Action::type:
            case Action::finish:
            case Action::nothing:
            case Action::nothing_in_overwrite:
                return;
        }
    }

    // Writes the rest of the line from the cursor on, then puts the screen cursor back where it
    // stood. shown_ is not put back, as the run is over.
    Text finish() {
        if (echo_) {
            const int row = screen.cursor_row;
            const int col = screen.cursor_col;
            step_to(length());
            place_cursor(row, col);
        }
        // The echo is drawn with put_glyph; redirected output instead gets the finished line once,
        // without the editing steps.
        if (screen.stdout_redirected) {
            for (const char c : ed_.line)
                put_char(static_cast<std::uint8_t>(c));
        }
        return ed_.line;
    }

    void put_group() {
        if (ed_.typeahead_group.empty()) return;
        const std::string group = std::move(ed_.typeahead_group);
        // A moved-from string has unspecified content, so the group is emptied explicitly. If put
        // refuses the bytes, the whole group is lost.
        ed_.typeahead_group.clear();
        put(group);
    }

    // Typed bytes into the line: all of them, or none and the bell.
    void put(std::string_view bytes) {
        const auto at = static_cast<std::size_t>(ed_.cursor);
        // The length the line would have afterwards. Overwriting 5 bytes at index 8 of a 10-byte
        // line gives max(10, 13) = 13; inserting them gives 15.
        const std::size_t longer = ed_.insert_mode ? ed_.line.size() + bytes.size()
                                                   : std::max(ed_.line.size(), at + bytes.size());
        if (longer > max_line_bytes) {
            ring_bell();
            return;
        }
        const int old_length = length();
        if (ed_.insert_mode) {
            ed_.line.insert(at, bytes);
        } else {
            // Replaces only what exists and appends the rest: in that example 2 bytes are replaced
            // and the line grows by 3. This relies on the cursor never being past the end of the
            // line.
            ed_.line.replace(at, std::min(bytes.size(), ed_.line.size() - at), bytes);
        }
        ed_.cursor += static_cast<int>(bytes.size());
        redraw(static_cast<int>(at), old_length);
    }

    void move_cursor(int index) {
        ed_.cursor = index;
        step_to(index);
    }

    // The text from `first` on written again, blanks where the line was longer, the screen
    // cursor back at the cursor index.
    void redraw(int first, int old_length) {
        // Deleting index 1 of "abcd" steps to 1, writes "cd", blanks index 3, and steps back to 1.
        if (!echo_) return;
        step_to(first);
        while (shown_ < length())
            step_right();
        while (shown_ < old_length) {
            put_glyph(' ');
            ++shown_;
        }
        step_to(ed_.cursor);
    }

    // One position at a time, as the cursor keys move it.
    void step_to(int index) {
        if (!echo_) return;
        while (shown_ > index)
            step_left();
        while (shown_ < index)
            step_right();
    }

    // From column 1 the cursor goes to the last column of the row above. shown_ counts down even
    // at the window top, where the cursor cannot move, so the loop in step_to ends.
    void step_left() {
        if (screen.cursor_col > 1) {
            place_cursor(screen.cursor_row, screen.cursor_col - 1);
        } else if (screen.cursor_row > screen.window_top) {
            place_cursor(screen.cursor_row - 1, screen.columns);
        }
        --shown_;
    }

    // Moves right by writing the glyph under the cursor again, so a move also repaints the text it
    // passes; past the end of the line it writes a blank.
    void step_right() {
        const auto at = static_cast<std::size_t>(shown_);
        put_glyph(at < ed_.line.size() ? static_cast<std::uint8_t>(ed_.line[at]) : ' ');
        ++shown_;
    }

    LineEditor& ed_ = line_editor;
    const bool echo_;  // the echo is shown on the screen, unless both handles are redirected
    // With echo on, it equals the line's cursor index again after each action; with echo off it
    // stays 0.
    int shown_ = 0;    // the index in the line at which the screen cursor stands
};

}  // namespace

Text edit_line(SourceLocation site) {
    // Nothing of an earlier edit, such as insert mode or a pending group, carries over.
    line_editor = LineEditor{};
    return Editing{}.run(site);
}

std::variant<Text, float> input_item(const Text& prompt, bool show_question_mark,
                                     bool end_line_after_enter, InputItemKind kind,
                                     SourceLocation site) {
    for (;;) {
        for (const char c : prompt)
            put_char(static_cast<std::uint8_t>(c));
        if (show_question_mark) {
            put_char('?');
            put_char(' ');
        }
        const Text line = edit_line(site);
        if (end_line_after_enter) {
            put_char(0x0D);
            // The echo was on the screen, so its row ends there too.
            if (screen.stdout_redirected && !screen.stdin_redirected) new_line();
        }
        std::variant<Text, float> item;
        bool parsed = false;
        // Only the parsing is trapped: a conversion error such as overflow becomes a message and
        // another try. A break or the end of input inside edit_line is outside the trap, so it
        // leaves this loop instead of prompting again forever.
        const auto error = error_trap([&] {
            if (kind == InputItemKind::text) {
                if (auto text = parse_text_item(line)) {
                    item = std::move(*text);
                    parsed = true;
                }
                return;
            }
            const SingleItem single = parse_single_item(line);
            if (single.value) {
                item = *single.value;
                parsed = true;
            } else if (single.error != 0) {
                raise_error(single.error, location_of(site));
            }
        });
        if (parsed) return item;
        put_char(0x0D);
        // A line that merely does not parse carries no error and gets just the redo message.
        if (error) print_line(message_text(*error));
        print_line(message_text(redo_from_start));
    }
}

// Checks a line without editing or printing: the length limit, printable ASCII only, then the same
// parsers as input_item. A conversion error simply counts as not accepted.
bool line_accepted(std::string_view line, InputItemKind kind) {
    if (line.size() > max_line_bytes) return false;
    for (const char c : line) {
        // Bytes above 127 fail whether char is signed, and they are negative, or unsigned, and
        // they exceed '~'.
        if (c < ' ' || c > '~') return false;
    }
    if (kind == InputItemKind::text) return parse_text_item(line).has_value();
    return parse_single_item(line).value.has_value();
}

}  // namespace zt
