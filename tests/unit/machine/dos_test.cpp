/*
 * Checks the standard input and output calls in both of their roles, as a console and as a
 * redirected file. Whether a handle is the console is decided once and kept in the global dos;
 * console output then goes to the grid and is drawn later, while redirected output goes out byte
 * for byte. Failures differ in the same way: a redirected handle reports to a hook, but a lost
 * console ends the process with SIGHUP.
 */
#include "machine/dos.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>

#include "machine/bios.hpp"
#include "tests/fakes/fake_clock.hpp"
#include "tests/fakes/fake_terminal.hpp"

namespace zt::machine {
namespace {

// Uses three separate fakes, so a test can tell whether bytes went to the console terminal or to
// standard output. The globals are pointed at them for one test only, as the fakes end with it.
class DosTest : public ::testing::Test {
  protected:
    void SetUp() override {
        display = Display{};
        bios = Bios{};
        dos = Dos{};
        clock = &fake_clock;
        console = &terminal;
        standard_input = &input;
        standard_output = &output;
    }
    void TearDown() override {
        console = standard_input = standard_output = nullptr;
        clock = nullptr;
    }
    // Has to run before the first question about a handle, or after dos is reset, because an
    // answer already given is kept.
    void redirect() {
        input.tty = false;
        output.tty = false;
    }
    std::string row_text(int row) {
        std::string text;
        for (int col = 1; col <= text_columns; ++col)
            text += static_cast<char>(display.at(row, col).character);
        return text;
    }
    fakes::FakeClock fake_clock;
    fakes::FakeTerminal terminal{&fake_clock};
    fakes::FakeTerminal input{&fake_clock};
    fakes::FakeTerminal output{&fake_clock};
};

TEST_F(DosTest, ConsoleTestsAreDecidedOnce) {
    EXPECT_TRUE(stdin_is_console());
    EXPECT_TRUE(stdout_is_console());
    redirect();
    EXPECT_TRUE(stdin_is_console());
    EXPECT_TRUE(stdout_is_console());
    // Forgets the earlier answers, so the next calls ask the handles again and now find them
    // redirected.
    dos = Dos{};
    EXPECT_FALSE(stdin_is_console());
    EXPECT_FALSE(stdout_is_console());
}

TEST_F(DosTest, StandardInputByteByByteUntilItsEnd) {
    redirect();
    // The zero byte is ordinary data and must not end the reading.
    input.add_input(std::string("a\0b", 3));
    input.add_input("c");
    input.end_input();
    std::string read;
    std::uint8_t byte = 0;
    while (read_stdin_byte(byte))
        read += static_cast<char>(byte);
    EXPECT_EQ(read, std::string("a\0bc", 4));
    EXPECT_FALSE(read_stdin_byte(byte));
    EXPECT_EQ(input.reads, 3);  // buffered: one read per chunk, one for the end, none after
}

TEST_F(DosTest, RedirectedOutputGetsTheExactBytes) {
    redirect();
    // Nothing is translated or dropped here: five bytes and then two more arrive as the same
    // seven, and the bell byte is written to the file without ringing the console.
    write_stdout(std::string("x\r\n\0\x1b", 5));
    direct_console_output(0x07);
    direct_console_output(0xFE);
    EXPECT_EQ(output.output(), std::string("x\r\n\0\x1b\x07\xFE", 7));
    EXPECT_EQ(terminal.output(), "");
}

TEST_F(DosTest, ConsoleOutputGoesThroughTheTeletype) {
    display.cursor_row = 5;
    display.cursor_col = 1;
    // The line end after "*Break*" moves to row 6. There "Hi" and the escape glyph take columns 1
    // to 3, which leaves the cursor at 4.
    for (const char c : std::string("*Break*\r\nHi\x1b"))
        direct_console_output(static_cast<std::uint8_t>(c));
    EXPECT_EQ(row_text(5).substr(0, 7), "*Break*");
    EXPECT_EQ(row_text(6).substr(0, 3),
              "Hi\x1b");  // control bytes other than CR, LF, BEL are glyphs
    EXPECT_EQ(display.cursor_row, 6);
    EXPECT_EQ(display.cursor_col, 4);
    EXPECT_EQ(output.output(), "");
    EXPECT_EQ(terminal.output(), "");  // shown at the next present, not before
}

TEST_F(DosTest, TeletypeWrapsAndScrollsRowsOneToTwentyFourOnly) {
    display.at(1, 1).character = 'T';
    display.at(2, 1).character = 'S';
    display.at(25, 1).character = 'L';
    display.cursor_row = 24;
    display.cursor_col = 80;
    // The scroll lifts 'a' to row 23 and 'S' to row 1, pushing 'T' off the top. 'L' in row 25 does
    // not move.
    write_stdout("ab");  // 'a' fills row 24, 'b' wraps onto a fresh row 24
    EXPECT_EQ(display.at(23, 80).character, 'a');
    EXPECT_EQ(display.at(24, 1).character, 'b');
    EXPECT_EQ(display.at(1, 1).character, 'S');
    EXPECT_EQ(display.at(25, 1).character, 'L');
    EXPECT_EQ(display.cursor_row, 24);
    EXPECT_EQ(display.cursor_col, 2);
    // The cursor is still on row 24, so the line end scrolls once more and carries 'b' up to row
    // 23.
    write_stdout("\n");
    EXPECT_EQ(display.at(23, 1).character, 'b');
    EXPECT_EQ(display.at(24, 1).character, ' ');
    EXPECT_EQ(display.at(25, 1).character, 'L');
}

TEST_F(DosTest, BellRingsAfterTheScreenIsShown) {
    display.at(1, 1).character = 'Q';
    direct_console_output(0x07);
    const std::string sent = terminal.output();
    ASSERT_FALSE(sent.empty());
    // The bell has to be the last byte, after the drawing, so that the user hears it with the new
    // screen already in view.
    EXPECT_EQ(sent.back(), '\x07');
    EXPECT_NE(sent.find('Q'), std::string::npos);
    EXPECT_EQ(display.cursor_col, 1);
}

// The grid is drawn before the pause, otherwise a text meant to be read during it would not be
// visible.
TEST_F(DosTest, SleepPresentsAndSleepsOnTheClock) {
    const Instant start = fake_clock.now();
    display.at(2, 2).character = 'w';
    sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fake_clock.now(), start + std::chrono::milliseconds(300));
    EXPECT_NE(terminal.output().find('w'), std::string::npos);
}

// The handle starts at -1 because 0 is a real handle, so an untouched record cannot pass for a
// failure of standard input.
struct HandleFailure {
    int handle = -1;
    int error = 0;
    int calls = 0;
};
// Filled in by the free function below, which has no test object to write to. Tests that use it
// have to reset it first.
HandleFailure handle_failure;
void note_handle_failure(int handle, int error) {
    handle_failure.handle = handle;
    handle_failure.error = error;
    ++handle_failure.calls;
}

// Bytes that arrived before the error are still delivered, and the hook hears of it only when the
// next read finds none left.
TEST_F(DosTest, AReadErrorIsNoEndOfInputButAFailureOfHandleZero) {
    handle_failure = HandleFailure{};
    set_handle_failure_hook(note_handle_failure);
    redirect();
    input.add_input("ab");
    input.fail_input(EISDIR);
    std::uint8_t byte = 0;
    EXPECT_TRUE(read_stdin_byte(byte));
    EXPECT_TRUE(read_stdin_byte(byte));
    EXPECT_EQ(handle_failure.calls, 0);
    // The hook returns here, so the read counts as the end, and the hook is not called again.
    EXPECT_FALSE(read_stdin_byte(byte));
    EXPECT_FALSE(read_stdin_byte(byte));
    EXPECT_EQ(handle_failure.calls, 1);
    EXPECT_EQ(handle_failure.handle, 0);
    EXPECT_EQ(handle_failure.error, EISDIR);
}

// A regular end gives the same false as an error does, and only the silent hook tells the two
// apart.
TEST_F(DosTest, TheEndOfInputIsNoFailure) {
    handle_failure = HandleFailure{};
    set_handle_failure_hook(note_handle_failure);
    redirect();
    input.end_input();
    std::uint8_t byte = 0;
    EXPECT_FALSE(read_stdin_byte(byte));
    EXPECT_EQ(handle_failure.calls, 0);
}

// Tries three ways of writing: a string, a character and the bell. Each succeeds once and then
// fails, and the writes that follow must neither reach the output nor call the hook again.
TEST_F(DosTest, AFailedWriteOfHandleOneIsToldOnceAndWhatFollowsIsDropped) {
    const std::function<void()> writes[] = {
        [] { write_stdout("x"); }, [] { direct_console_output('x'); },
        [] { direct_console_output(0x07); },  // the bell goes to handle 1 without a console
    };
    for (const auto& write : writes) {
        // Starts each round without the failure remembered from the round before, which would make
        // its first write vanish.
        dos = Dos{};
        console = nullptr;
        handle_failure = HandleFailure{};
        set_handle_failure_hook(note_handle_failure);
        fakes::FakeTerminal failing;
        failing.tty = false;
        standard_output = &failing;
        write();
        EXPECT_EQ(handle_failure.calls, 0);
        failing.fail_output(ENOSPC);
        write();
        write_stdout("more");
        direct_console_output('y');
        EXPECT_EQ(handle_failure.calls, 1);
        EXPECT_EQ(handle_failure.handle, 1);
        EXPECT_EQ(handle_failure.error, ENOSPC);
        // The only byte is the one from before the failure.
        EXPECT_EQ(failing.output().size(), 1u);
        // failing ends with this round, so the global must not keep pointing to it.
        standard_output = nullptr;
    }
}

// As a console, standard output is the grid, so the failing stream behind the handle is not
// written to. Eleven characters and the '!' fill columns 1 to 12.
TEST_F(DosTest, TheConsoleAsStandardOutputNeverCallsTheHook) {
    handle_failure = HandleFailure{};
    set_handle_failure_hook(note_handle_failure);
    output.fail_output(EIO);
    write_stdout("on the grid");
    direct_console_output('!');
    EXPECT_EQ(handle_failure.calls, 0);
    EXPECT_EQ(row_text(1).substr(0, 12), "on the grid!");
}

#if GTEST_HAS_DEATH_TEST
using DosDeathTest = DosTest;

TEST_F(DosDeathTest, AFailedWriteToTheConsoleEndsTheProcessAsAHangUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    terminal.fail_output(EIO);
    display.at(1, 1).character = 'Z';
    EXPECT_EXIT(present(), ::testing::KilledBySignal(SIGHUP), "");
    // The bell draws and writes to the same terminal, so it meets the same end as present().
    EXPECT_EXIT(direct_console_output(0x07), ::testing::KilledBySignal(SIGHUP), "");
}
#endif  // GTEST_HAS_DEATH_TEST

TEST(DosEnvironmentTest, ReadsVariables) {
    ::setenv("ZT_TEST_VARIABLE", " 1", 1);
    // The leading space is part of the value and is kept. A variable that is not set gives no
    // value at all, rather than an empty one.
    EXPECT_EQ(environment("ZT_TEST_VARIABLE"), std::optional<std::string>(" 1"));
    ::unsetenv("ZT_TEST_VARIABLE");
    EXPECT_EQ(environment("ZT_TEST_VARIABLE"), std::nullopt);
}

}  // namespace
}  // namespace zt::machine
