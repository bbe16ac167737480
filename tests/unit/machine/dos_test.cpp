#include "machine/dos.hpp"

#include <gtest/gtest.h>

#include "machine/bios.hpp"
#include "tests/fakes/fake_clock.hpp"
#include "tests/fakes/fake_terminal.hpp"

namespace zt::machine {
namespace {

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
    dos = Dos{};
    EXPECT_FALSE(stdin_is_console());
    EXPECT_FALSE(stdout_is_console());
}

TEST_F(DosTest, StandardInputByteByByteUntilItsEnd) {
    redirect();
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
    write_stdout(std::string("x\r\n\0\x1b", 5));
    direct_console_output(0x07);
    direct_console_output(0xFE);
    EXPECT_EQ(output.output(), std::string("x\r\n\0\x1b\x07\xFE", 7));
    EXPECT_EQ(terminal.output(), "");
}

TEST_F(DosTest, ConsoleOutputGoesThroughTheTeletype) {
    display.cursor_row = 5;
    display.cursor_col = 1;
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
    write_stdout("ab");  // 'a' fills row 24, 'b' wraps onto a fresh row 24
    EXPECT_EQ(display.at(23, 80).character, 'a');
    EXPECT_EQ(display.at(24, 1).character, 'b');
    EXPECT_EQ(display.at(1, 1).character, 'S');
    EXPECT_EQ(display.at(25, 1).character, 'L');
    EXPECT_EQ(display.cursor_row, 24);
    EXPECT_EQ(display.cursor_col, 2);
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
    EXPECT_EQ(sent.back(), '\x07');
    EXPECT_NE(sent.find('Q'), std::string::npos);
    EXPECT_EQ(display.cursor_col, 1);
}

TEST_F(DosTest, SleepPresentsAndSleepsOnTheClock) {
    const Instant start = fake_clock.now();
    display.at(2, 2).character = 'w';
    sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fake_clock.now(), start + std::chrono::milliseconds(300));
    EXPECT_NE(terminal.output().find('w'), std::string::npos);
}

TEST(DosEnvironmentTest, ReadsVariables) {
    ::setenv("ZT_TEST_VARIABLE", " 1", 1);
    EXPECT_EQ(environment("ZT_TEST_VARIABLE"), std::optional<std::string>(" 1"));
    ::unsetenv("ZT_TEST_VARIABLE");
    EXPECT_EQ(environment("ZT_TEST_VARIABLE"), std::nullopt);
}

}  // namespace
}  // namespace zt::machine
