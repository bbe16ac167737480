/*
 * Drives the console's line editor, and the input loop built on it, against a fake terminal and
 * clock, then compares the returned text with the screen rows, cursor place and bells. Terminal
 * tests schedule their keys ahead on the fake clock and then make one blocking call that consumes
 * them, either `edit_line` alone or `input_item` with its prompt, parsing and retries. Redirected
 * tests put bytes in handle 0 instead, or send handle 1 to a file, and check where the echo goes.
 * Death tests run a break in a child process and read the rows it leaves behind.
 */
#include "console/line_editor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "compat/cxx20.hpp"
#include "runtime/errors.hpp"
#include "tests/unit/console/console_fixture.hpp"

namespace zt {
namespace {

// Each constant must reach the terminal in one piece, since an escape byte that arrives alone is
// the Escape key and erases the line.
const std::string left = "\x1b[D";
const std::string right = "\x1b[C";
const std::string home = "\x1b[H";
const std::string end = "\x1b[F";
const std::string ins = "\x1b[2~";
const std::string del = "\x1b[3~";
const std::string up = "\x1b[A";
const std::string down = "\x1b[B";
const std::string f1 = "\x1bOP";
const std::string ctrl_left = "\x1b[1;5D";
const std::string ctrl_right = "\x1b[1;5C";
const std::string ctrl_end = "\x1b[1;5F";
const std::string backspace = "\x7f";
const std::string enter = "\r";

// Text starts in column 3 of row 1 when the prompt is empty, so on that row the expected cursor
// column is 3 plus the number of characters before the cursor.
class LineEditorTest : public ConsoleTest {
  protected:
    // The table tests also call this between cases to get a cleared screen, so it has to work more
    // than once within a test.
    void SetUp() override {
        ConsoleTest::SetUp();
        start_screen();
    }

    // Keys that arrive one after another, each after the editor has taken the one before.
    void type_slowly(const std::vector<std::string>& keys) {
        for (const auto& key : keys) {
            // The gap keeps neighbouring keys apart: "\x1b" and then "d" is Escape followed by a
            // letter, while "\x1bx" sent as one string is Alt-X. `at_` carries on over calls, so a
            // second call queues its keys behind those of the first.
            at_ += std::chrono::milliseconds(100);
            terminal.add_input_at(at_, key);
        }
    }

    // Goes through the whole prompt, edit, parse and retry loop, so the keys must end in a line
    // that is accepted or the call keeps asking. `std::get` throws if the item comes back as the
    // other type.
    Text text_item(const Text& prompt = "") {
        return std::get<Text>(input_item(prompt, true, true, InputItemKind::text));
    }

    float single_item(const Text& prompt = "") {
        return std::get<float>(input_item(prompt, true, true, InputItemKind::single));
    }

    // The editor alone, after "? " written as input_item writes it.
    Text edit(const std::vector<std::string>& keys) {
        // The keys are queued before the editor starts because `edit_line` does not return until
        // it has taken Enter.
        type_slowly(keys);
        put_char('?');
        put_char(' ');
        return edit_line();
    }

    // Time of the last key scheduled. Tests that call SetUp again set it back to the current
    // clock.
    machine::Instant at_ = clock.now();
};

// One key sequence and what it must leave behind. The cursor column shows where editing stopped,
// which the returned line alone cannot: "12345" with two lefts and Enter returns all five
// characters but leaves the cursor at 3 + 3 = 6.
struct EditCase {
    const char* name;
    std::vector<std::string> keys;
    Text line;         // what the editor returns
    std::string row1;  // the row after "? ", trailing blanks dropped
    int cursor_col;    // where the screen cursor stands after Enter
};

TEST_F(LineEditorTest, EveryEditingKeyDoesItsAction) {
    // The editor starts in overwrite mode, so "ab", left, "X" gives "aX" and not "aXb". Tab goes
    // to the next multiple of 8: from 3 it adds five spaces, from 8 it adds eight. In the long
    // insert case "Xabcd" loses X to backspace and a to del, Y goes in front of "bcd", tab inserts
    // seven spaces and Z lands at index 8, giving column 3 + 9 = 12.
    const EditCase cases[] = {
        {"typing", {"a", "b", "c", enter}, "abc", "abc", 6},
        {"backspace", {"a", "b", "c", backspace, enter}, "ab", "ab", 5},
        {"backspace at the start", {"a", "b", "c", home, backspace, enter}, "bc", "bc", 3},
        {"backspace on an empty line", {backspace, enter}, "", "", 3},
        {"ctrl-h", {"a", "b", "\x08", enter}, "a", "a", 4},
        {"del", {"a", "b", "c", home, del, enter}, "bc", "bc", 3},
        {"del at the end", {"a", "b", del, enter}, "ab", "ab", 5},
        {"right at the end types a space", {"a", "b", right, enter}, "ab ", "ab", 6},
        {"right over text", {"a", "b", home, right, "X", enter}, "aX", "aX", 5},
        {"ctrl-backslash", {"a", "b", home, "\x1c", "X", enter}, "aX", "aX", 5},
        {"left", {"a", "b", left, "X", enter}, "aX", "aX", 5},
        {"ctrl-]", {"a", "b", "\x1d", "X", enter}, "aX", "aX", 5},
        {"left at the start", {"a", home, left, "X", enter}, "X", "X", 4},
        {"home", {"a", "b", home, "X", enter}, "Xb", "Xb", 4},
        {"ctrl-k", {"a", "b", "\x0b", "X", enter}, "Xb", "Xb", 4},
        {"end", {"a", "b", home, end, "X", enter}, "abX", "abX", 6},
        {"ctrl-n", {"a", "b", home, "\x0e", "X", enter}, "abX", "abX", 6},
        {"tab at 3", {"a", "b", "c", "\t", "|", enter}, "abc     |", "abc     |", 12},
        {"tab at 8", {"abcdefgh", "\t", "|", enter}, "abcdefgh        |", "abcdefgh        |", 20},
        {"tab at 0", {"\t", "|", enter}, "        |", "        |", 12},
        {"word left", {"abc  def", ctrl_left, "X", enter}, "abc  Xef", "abc  Xef", 9},
        {"word left twice",
         {"abc  def", ctrl_left, ctrl_left, "X", enter},
         "Xbc  def",
         "Xbc  def",
         4},
        {"ctrl-b", {"abc  def", "\x02", "X", enter}, "abc  Xef", "abc  Xef", 9},
        {"word right", {"abc  def", home, ctrl_right, "X", enter}, "abc  Xef", "abc  Xef", 9},
        {"word right to the end",
         {"abc  def", home, ctrl_right, ctrl_right, "X", enter},
         "abc  defX",
         "abc  defX",
         12},
        {"ctrl-f", {"abc  def", home, "\x06", "X", enter}, "abc  Xef", "abc  Xef", 9},
        {"word moves skip punctuation",
         {"a.,b", ctrl_left, ctrl_left, "X", enter},
         "X.,b",
         "X.,b",
         4},
        {"ctrl-end", {"abcdef", left, left, left, ctrl_end, enter}, "abc", "abc", 6},
        {"ctrl-e", {"abcdef", home, "\x05", "x", enter}, "x", "x", 4},
        {"ctrl-u", {"abc", "\x15", "d", enter}, "d", "d", 4},
        {"escape erases the line", {"abc", "\x1b", "d", enter}, "d", "d", 4},
        {"ctrl-j does nothing", {"a", "\n", "b", enter}, "ab", "ab", 5},
        {"ctrl-t does nothing", {"a", "\x14", "b", enter}, "ab", "ab", 5},
        {"f1 does nothing", {"a", f1, "b", enter}, "ab", "ab", 5},
        {"up rings", {"a", up, "b", enter}, "ab", "ab", 5},
        {"control characters are typed",
         {"\x01", "\x04", "\x1a", enter},
         "\x01\x04\x1a",
         "\x01\x04\x1a",
         6},
        {"enter in the middle returns the whole line",
         {"12345", left, left, enter},
         "12345",
         "12345",
         6},
        {"overwrite", {"abc", home, "XY", enter}, "XYc", "XYc", 5},
        {"overwrite past the end", {"abc", left, "XYZ", enter}, "abXYZ", "abXYZ", 8},
        {"insert", {"abc", home, ins, "XY", enter}, "XYabc", "XYabc", 5},
        {"ctrl-r", {"abc", home, "\x12", "XY", enter}, "XYabc", "XYabc", 5},
        {"ins twice", {"abc", home, ins, ins, "X", enter}, "Xbc", "Xbc", 4},
        {"insert stays on through backspace, del and tab",
         {"abcd", home, ins, "X", backspace, del, "Y", "\t", "Z", enter},
         "Y       Zbcd",
         "Y       Zbcd",
         12},
        {"left switches insert off", {"abc", ins, left, "X", enter}, "abX", "abX", 6},
        {"right switches insert off", {"abc", home, ins, right, "X", enter}, "aXc", "aXc", 5},
        {"home switches insert off", {"abc", ins, home, "X", enter}, "Xbc", "Xbc", 4},
        {"end switches insert off", {"abc", home, ins, end, left, "X", enter}, "abX", "abX", 6},
        {"word left switches insert off",
         {"ab cd", ins, ctrl_left, "X", enter},
         "ab Xd",
         "ab Xd",
         7},
        {"ctrl-j switches insert off", {"abc", home, ins, "\n", "X", enter}, "Xbc", "Xbc", 4},
        {"ctrl-t leaves insert on", {"abc", home, ins, "\x14", "X", enter}, "Xabc", "Xabc", 4},
        {"up leaves insert on", {"abc", home, ins, up, "X", enter}, "Xabc", "Xabc", 4},
    };
    for (const auto& c : cases) {
        SetUp();
        // The schedule restarts from the clock as it stands after SetUp, so the first key of the
        // case is due 100 ms later.
        at_ = clock.now();
        const Text line = edit(c.keys);
        EXPECT_EQ(line, c.line) << c.name;
        // Row text comes without trailing blanks, so an empty line shows as "?" and not "? ".
        EXPECT_EQ(row_text(1), c.row1.empty() ? "?" : "? " + c.row1) << c.name;
        // `edit_line` leaves the cursor in the text on Enter; the move to the next row belongs to
        // `input_item`.
        EXPECT_EQ(screen.cursor_row, 1) << c.name;
        EXPECT_EQ(screen.cursor_col, c.cursor_col) << c.name;
        EXPECT_EQ(machine::display.cursor_shape, machine::CursorShape::hidden) << c.name;
    }
}

struct BellCase {
    const char* name;
    std::string key;
};

// A key without action must ring exactly once and leave both the typed text and the row as they
// were.
TEST_F(LineEditorTest, KeysWithoutActionRingTheBell) {
    // Ctrl-2 is a NUL byte and needs the counted constructor, because a string built from the
    // literal "\0" would be empty.
    const BellCase cases[] = {
        {"up", up},
        {"down", down},
        {"ctrl-g", "\x07"},
        {"ctrl-l", "\x0c"},
        {"ctrl-home", "\x1b[1;5H"},
        {"page up", "\x1b[5~"},
        {"shift-tab", "\x1b[Z"},
        {"alt-x", "\x1bx"},
        {"shift-f1", "\x1b[1;2P"},
        {"ctrl-2", std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        SetUp();
        at_ = clock.now();
        // `bells` counts over all the terminal output so far, so a case is judged by the
        // difference.
        const int before = bells();
        EXPECT_EQ(edit({"a", c.key, enter}), "a") << c.name;
        EXPECT_EQ(bells() - before, 1) << c.name;
        EXPECT_EQ(row_text(1), "? a") << c.name;
    }
    for (const auto& quiet :
         {f1, std::string("\x14"), std::string("\n"), std::string("\x1b[24~")}) {
        // Taken before SetUp, so a bell rung while the screen restarts would fail the case too.
        const int before = bells();
        SetUp();
        at_ = clock.now();
        edit({quiet, enter});
        EXPECT_EQ(bells(), before);
    }
}

TEST_F(LineEditorTest, ShowsTheCursorOnlyWhileWaitingInTheShapeOfTheMode) {
    edit({"a", ins, "b", enter});
    const std::string& sent = terminal.output();
    // The standard cursor style sequences: 3 selects a blinking underline, 1 a blinking block.
    const auto underline = sent.find("\x1b[3 q");
    const auto block = sent.find("\x1b[1 q");
    ASSERT_NE(underline, std::string::npos);
    ASSERT_NE(block, std::string::npos);
    // Overwrite is the starting mode, so the underline must be sent first; the block follows when
    // Ins turns insert on.
    EXPECT_LT(underline, block);
    EXPECT_EQ(machine::display.cursor_shape, machine::CursorShape::hidden);
    EXPECT_FALSE(screen.cursor_shown);
}

TEST_F(LineEditorTest, FullLineRefusesOneMoreCharacter) {
    const std::string full(255, 'x');
    type_slowly({full, "y"});
    // Nothing has been read yet, as the keys are only scheduled, so the bell for "y" falls after
    // this count. The two expected bells are "y" at the end of 255 characters and "W" in insert
    // mode; "Z" replaces a character and is allowed on a full line.
    const int before = bells();
    type_slowly({home, "Z", ins, "W", enter});
    const Text line = text_item();
    EXPECT_EQ(line, "Z" + std::string(254, 'x'));
    EXPECT_EQ(bells() - before, 2);
}

// 250 + 10 would pass 255, and the group is dropped as a whole with one bell: the five digits that
// would still fit are not taken.
TEST_F(LineEditorTest, TypeaheadGroupIsRefusedWhole) {
    type_slowly({std::string(250, 'a'), "0123456789", enter});
    const int before = bells();
    EXPECT_EQ(text_item(), std::string(250, 'a'));
    EXPECT_EQ(bells() - before, 1);
}

// From 250 the next tab stop is 256, one past the limit, so no space is added at all. The "b"
// after it still fits.
TEST_F(LineEditorTest, TabThatWouldOverfillRings) {
    type_slowly({std::string(250, 'a'), "\t", "b", enter});
    EXPECT_EQ(text_item(), std::string(250, 'a') + "b");
    EXPECT_EQ(bells(), 1);
}

TEST_F(LineEditorTest, PromptFillingTheRowStartsTheTextOnTheNext) {
    type_slowly({"abc", enter});
    // 78 characters, the question mark and a space fill the 80 columns exactly.
    const Text prompt(78, 'p');
    EXPECT_EQ(text_item(prompt), "abc");
    EXPECT_EQ(row_text(1), prompt + "?");
    EXPECT_EQ(row_text(2), "abc");
    EXPECT_EQ(screen.cursor_row, 3);
    EXPECT_EQ(screen.cursor_col, 1);
}

TEST_F(LineEditorTest, EmptyPromptShowsTheQuestionMark) {
    type_slowly({"4", enter});
    EXPECT_EQ(text_item(), "4");
    EXPECT_EQ(row_text(1), "? 4");
    EXPECT_EQ(screen.cursor_row, 2);
    EXPECT_EQ(screen.cursor_col, 1);
}

// Deleting in front must pull text back over the row edge. Two dels leave characters 2 to 99 and
// the backspace drops 99, so 97 remain: 78 beside the "? " and 19 on row 2, with the cursor after
// them in column 20.
TEST_F(LineEditorTest, LongLineWrapsAndRedrawsAcrossRows) {
    std::string text;
    for (int k = 0; k < 100; ++k)
        text += static_cast<char>('a' + k % 26);
    const Text line = edit({text, home, del, del, end, backspace, enter});
    EXPECT_EQ(line, text.substr(2, 97));
    EXPECT_EQ(row_text(1), "? " + text.substr(2, 78));
    EXPECT_EQ(row_text(2), text.substr(80, 19));
    EXPECT_EQ(screen.cursor_row, 2);
    EXPECT_EQ(screen.cursor_col, 20);
}

TEST_F(LineEditorTest, CursorStepsBackAcrossTheRowEdge) {
    // The "a" run ends in column 80, so "b" is the first cell of row 2. Two lefts from behind "c"
    // reach it, and X replaces it and leaves the cursor in column 2.
    const Text line = edit({std::string(78, 'a') + "bc", left, left, "X", enter});
    EXPECT_EQ(line, std::string(78, 'a') + "Xc");
    EXPECT_EQ(row_text(1), "? " + std::string(78, 'a'));
    EXPECT_EQ(row_text(2), "Xc");
    EXPECT_EQ(screen.cursor_row, 2);
    EXPECT_EQ(screen.cursor_col, 2);
}

// The text already ends in column 80, so a wrap followed by a separate line end would leave a
// blank row and put the second prompt on row 3.
TEST_F(LineEditorTest, TextEndingOnTheRowEdgeIsFollowedByOneLineEnd) {
    type_slowly({std::string(78, 'a'), enter, "b", enter});
    EXPECT_EQ(text_item(), std::string(78, 'a'));
    EXPECT_EQ(text_item(), "b");
    EXPECT_EQ(row_text(1), "? " + std::string(78, 'a'));
    EXPECT_EQ(row_text(2), "? b");
}

// 78 z's fit on row 24 and the other 22 need a new row, so rows 1 to 24 move up by one while row
// 25 keeps its "L". Home must then find the start of the text on row 23, where it was scrolled to,
// not on row 24 where it was typed.
TEST_F(LineEditorTest, TypingOnTheBottomRowScrollsTheWindowOnly) {
    for (int k = 1; k <= 23; ++k)
        print_line("row " + std::to_string(k));
    place_cursor(25, 1);
    put_char('L');
    place_cursor(24, 1);
    const Text line = edit({std::string(100, 'z'), home, "A", enter});
    EXPECT_EQ(line, "A" + std::string(99, 'z'));
    EXPECT_EQ(row_text(1), "row 2");
    EXPECT_EQ(row_text(23), "? A" + std::string(77, 'z'));
    EXPECT_EQ(row_text(24), std::string(22, 'z'));
    EXPECT_EQ(row_text(25), "L");
    EXPECT_EQ(screen.cursor_row, 23);
    EXPECT_EQ(screen.cursor_col, 4);
}

TEST_F(LineEditorTest, BadLinesAreAnsweredAndAskedAgain) {
    // Three refusals and a success: "abc" is no number, 1e39 is beyond a single's range, 5.5 does
    // not suit the % mark, and "4 40" reads as 440 because inner spaces are ignored.
    type_slowly({"abc", enter, "1e39", enter, "5.5%", enter, "4 40", enter});
    const float value = single_item("What initial value would you like");
    // The bit pattern of 440: 1.71875 * 2^8.
    EXPECT_EQ(zt::bit_cast<std::uint32_t>(value), 0x43DC0000u);
    const char* rows[] = {
        "What initial value would you like? abc",
        "",
        "Redo from start",
        "What initial value would you like? 1e39",
        "",
        "Overflow",
        "Redo from start",
        "What initial value would you like? 5.5%",
        "",
        "Type mismatch",
        "Redo from start",
        "What initial value would you like? 4 40",
        "",
    };
    for (int row = 1; row <= 13; ++row)
        EXPECT_EQ(row_text(row), rows[row - 1]) << row;
    EXPECT_EQ(screen.cursor_row, 13);
    EXPECT_EQ(screen.cursor_col, 1);
}

// The comma makes two items, so the line is refused. The second line is echoed as typed, with its
// leading space, though the item returned has lost the spaces on both sides.
TEST_F(LineEditorTest, TextItemRetriesUntilOneItem) {
    type_slowly({"1,2", enter, " 1 ", enter});
    EXPECT_EQ(text_item(), "1");
    EXPECT_EQ(row_text(1), "? 1,2");
    EXPECT_EQ(row_text(2), "");
    EXPECT_EQ(row_text(3), "Redo from start");
    EXPECT_EQ(row_text(4), "?  1");
}

// The first attempt ends as "x,ab" and is refused for its comma. Text kept from it would show up
// around the "c" of the second.
TEST_F(LineEditorTest, EveryAttemptStartsAfresh) {
    type_slowly({"ab", ins, home, "x,", enter, "c", enter});
    EXPECT_EQ(text_item(), "c");
    EXPECT_EQ(row_text(4), "? c");
}

#if GTEST_HAS_DEATH_TEST
// Ctrl-C ends the program; the child shows the rows as the end left them.
void show_rows_at_exit() {
    // Written to stderr because that is the stream a death test matches its pattern against.
    std::fprintf(stderr, "[%s][%s]", row_text(1).c_str(), row_text(2).c_str());
}

TEST_F(LineEditorTest, CtrlCWritesBreakBehindTheText) {
    // Home puts the cursor on the "1" first, so the pattern proves that the break text goes behind
    // the whole line and does not overwrite it.
    type_slowly({"1", "2", "3", home, "\x03"});
    // Due long after the typed keys, this is the key that answers "Hit any key" and lets the child
    // end.
    terminal.add_input_at(clock.now() + std::chrono::hours(1), "k");
    EXPECT_EXIT(
        {
            std::atexit(show_rows_at_exit);
            text_item();
        },
        ::testing::ExitedWithCode(0),
        "\\[\\? 123\\*Break\\*\\]\\[Hit any key to return to system\\]");
}

TEST_F(LineEditorTest, CtrlBreakIsABreakToo) {
    type_slowly({"1", "2"});
    // Put straight into the key queue, the break is there before "1" and "2" are due, so neither
    // digit appears on the row.
    machine::bios.keys.push_back({0, 0});
    terminal.add_input_at(clock.now() + std::chrono::hours(1), "k");
    EXPECT_EXIT(
        {
            std::atexit(show_rows_at_exit);
            text_item();
        },
        ::testing::ExitedWithCode(0), "\\[\\? \\*Break\\*\\]");
}
#endif  // GTEST_HAS_DEATH_TEST

class RedirectedLineTest : public LineEditorTest {};

// The same editing keys taken from a file. "ab", backspace, "c", Ctrl-J, "d" makes "acd", and the
// tab fills it to 8. A NUL byte comes back as 0xFE, while 253 and 255 pass unchanged. In the last
// line Ctrl-B moves back so that "y" replaces "x", then Esc erases it and "z" remains. The `s`
// suffix keeps the literal from ending at its NUL.
TEST_F(RedirectedLineTest, BytesActAsKeys) {
    using namespace std::string_literals;
    // Backspace, Ctrl-J, Tab, Enter; NUL, 253, 255; Ctrl-B, Esc.
    redirect_input(
        "ab\x08"
        "c\x0a"
        "d\x09|\r"
        "\x00\xfd\xff\r"
        "x\x02y\x1b"
        "z\r"s);
    screen_setup();
    EXPECT_EQ(text_item(), "acd     |");
    EXPECT_EQ(text_item(), "\xfe\xfd\xff");
    EXPECT_EQ(text_item(), "z");
    EXPECT_EQ(row_text(1), "? acd     |");
    EXPECT_EQ(row_text(2), "? \xfe\xfd\xff");
    EXPECT_EQ(row_text(3), "? z");
}

TEST_F(RedirectedLineTest, GroupsOfSixteenMeetTheLimit) {
    // Groups are put at 16 bytes, so the 16th group would pass 255: the line keeps 240.
    redirect_input(std::string(256, 'q') + "\r");
    screen_setup();
    EXPECT_EQ(text_item(), std::string(240, 'q'));
    EXPECT_GE(bells(), 1);
}

// The file holds no Enter, so no line is ever completed and the read runs into its end.
TEST_F(RedirectedLineTest, EndOfInputIsInputPastEndOfFile) {
    redirect_input(std::string(100 * 1024, 'w'));
    screen_setup();
    // Passed in explicitly so that the error's location can be compared with that of this call.
    const auto site = zt::SourceLocation::current();
    try {
        input_item("", true, true, InputItemKind::single, site);
        ADD_FAILURE() << "input_item returned";
    } catch (const RaisedError& error) {
        EXPECT_EQ(error.number, 62);
        EXPECT_EQ(error.location.segment, location_of(site).segment);
        EXPECT_EQ(error.location.offset, location_of(site).offset);
    }
    // The line stops at 240 characters, as 16 more would pass 255: 78 + 80 + 80 + 2 over four
    // rows, which leaves the cursor in column 3 of row 4.
    EXPECT_EQ(row_text(1), "? " + std::string(78, 'w'));
    EXPECT_EQ(row_text(3), std::string(80, 'w'));
    EXPECT_EQ(row_text(4), std::string(2, 'w'));
    EXPECT_EQ(screen.cursor_row, 4);
    EXPECT_EQ(screen.cursor_col, 3);
}

#if GTEST_HAS_DEATH_TEST
TEST_F(RedirectedLineTest, CtrlCByteIsABreak) {
    // No key is queued for the closing prompt here, yet the child must still end with code 0.
    redirect_input("12\x03");
    screen_setup();
    EXPECT_EXIT(
        {
            std::atexit(show_rows_at_exit);
            text_item();
        },
        ::testing::ExitedWithCode(0), "\\[\\? 12\\*Break\\*\\]");
}
#endif  // GTEST_HAS_DEATH_TEST

TEST_F(RedirectedLineTest, BothRedirectedEchoNowhere) {
    redirect_input("440\r");
    redirect_output();
    screen_setup();
    clear_screen();
    EXPECT_EQ(single_item("What"), 440.0f);
    EXPECT_EQ(output.output(), "What? 440\r\n");
    // With both handles redirected the prompt and echo belong to the file alone, so the screen has
    // to stay blank.
    for (int row = 1; row <= 25; ++row)
        EXPECT_EQ(row_text(row), "") << row;
}

TEST_F(RedirectedLineTest, RedirectedOutputGetsTheRetriesToo) {
    redirect_input("x\r7\r");
    redirect_output();
    screen_setup();
    EXPECT_EQ(single_item(), 7.0f);
    // The blank line before the message goes to the file as well, just as it shows on the screen.
    EXPECT_EQ(output.output(), "? x\r\n\r\nRedo from start\r\n? 7\r\n");
}

TEST_F(RedirectedLineTest, OutputRedirectedEchoesOnTheScreen) {
    redirect_output();
    screen_setup();
    clear_screen();
    type_slowly({"a", "b", enter});
    EXPECT_EQ(text_item("Name"), "ab");
    EXPECT_EQ(output.output(), "Name? ab\r\n");
    // The prompt went to the file only, so on the screen the typed text starts in column 1.
    EXPECT_EQ(row_text(1), "ab");
    EXPECT_EQ(screen.cursor_row, 2);
    EXPECT_EQ(screen.cursor_col, 1);
}

// line_accepted says beforehand what input_item does with the line typed and Enter: returns it
// at once, or says "Redo from start" and asks again.
TEST_F(LineEditorTest, LineAcceptedIsWhatTheItemTakesAtOnce) {
    struct Case {
        std::string line;
        bool accepted;
    };
    // Both 255-character lines fit the editor and differ in value: a run of 4s overflows a single,
    // a run of 0s is just zero. A quoted number is refused as a single, while an empty line and a
    // bare "&H" are taken.
    const Case cases[] = {
        {"440", true},
        {"5", true},
        {"440.7", true},
        {"&H1B8", true},
        {" 1 2 3 ", true},
        {"-5", true},
        {"1E5", true},
        {"", true},
        {"abc", false},
        {"1e40", false},
        {"4,4", false},
        {"440x", false},
        {"&H", true},
        {"\"1\"", false},
        {"32767", true},
        {std::string(255, '4'), false},
        {std::string(255, '0'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(line_accepted(c.line, InputItemKind::single), c.accepted);
        // Removes any "Redo from start" left by the case before, which the search below would
        // otherwise find.
        clear_screen();
        // The 7 is a spare answer: if the line is refused, the retry reads it and the call returns
        // instead of waiting.
        terminal.add_input(c.line + "\r7\r");
        (void)single_item();
        bool asked_again = false;
        // All rows are searched because the message moves with the length of the line: 255
        // characters behind "? " take four rows.
        for (int row = 1; row <= 25; ++row)
            asked_again = asked_again || row_text(row) == "Redo from start";
        EXPECT_EQ(!asked_again, c.accepted);
        // After an accepted line the spare "7" and its Enter are still waiting and would be read
        // as the next case's line.
        machine::flush_keys();
    }
    // What no typing gives as one line: a control character, or more than the editor takes.
    for (const std::string& line :
         {std::string("44\x1b"
                      "0"),
          std::string("4\t"), std::string(256, '0'), std::string("\xe9")}) {
        // Typed, the Escape would erase the "44" and the tab would become spaces, so neither can
        // be part of a finished line. The 256 zeros are one more than the accepted 255.
        EXPECT_FALSE(line_accepted(line, InputItemKind::single)) << line;
    }
    // The answer depends on the kind: "abc" is refused above as a single but is a valid text, and
    // a comma outside quotes still splits a text.
    EXPECT_TRUE(line_accepted("abc", InputItemKind::text));
    EXPECT_FALSE(line_accepted("a,b", InputItemKind::text));
}

}  // namespace
}  // namespace zt
