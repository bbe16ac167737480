/*
 * Runs the display and keyboard functions against a fake terminal and a fake clock, so that exact
 * bytes and exact waiting times can be checked. The functions work on shared globals (display,
 * bios, console_modes, notices, console, clock), and the fixture resets most of these and points
 * the last two at its fakes before each test. A test writes cells or queues input, calls a
 * function, then looks at the output, the keys or the time reached. take_output also empties what
 * it returns, so each check sees just what was sent since the one before.
 */
#include "machine/bios.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "machine/notices.hpp"
#include "machine/terminal/key_decoder.hpp"
#include "machine/terminal/terminal.hpp"
#include "tests/fakes/fake_clock.hpp"
#include "tests/fakes/fake_terminal.hpp"

namespace zt::machine {
namespace {

using std::chrono::milliseconds;

// notices is not reset here, so a test that fills it has to reset it itself.
class BiosTest : public ::testing::Test {
  protected:
    void SetUp() override {
        display = Display{};
        bios = Bios{};
        // The rest of console_modes is left alone: a test that sets another field, such as
        // changed, must put it back.
        console_modes.resized = 0;
        clock = &fake_clock;
        console = &terminal;
    }
    void TearDown() override {
        // The fakes are members and die with the fixture, so the globals must not go on pointing
        // at them.
        console = nullptr;
        clock = nullptr;
    }
    fakes::FakeClock fake_clock;
    // Declared after fake_clock, whose address it is given: members are destroyed in reverse
    // order, so the clock outlives it.
    fakes::FakeTerminal terminal{&fake_clock};
};

TEST_F(BiosTest, PresentDrawsOnceThenOnlyChangesThenNothing) {
    present();
    const std::string first = terminal.take_output();
    EXPECT_NE(first.find("\x1b[2J"), std::string::npos);
    present();
    EXPECT_EQ(terminal.take_output(), "");
    // A pass that clears and writes the same line again sends nothing.
    display.at(1, 1).character = 'A';
    display = Display{};
    display.at(1, 1).character = 'A';
    present();
    // Just the changed cell is sent: move to row 1, column 1, set the colours, write the A.
    // Writing moves the terminal's cursor on, so the last move brings it back to the display's own
    // position.
    EXPECT_EQ(terminal.take_output(), "\x1b[1;1H\x1b[0;37;40mA\x1b[1;1H");
    present();
    EXPECT_EQ(terminal.take_output(), "");
}

TEST_F(BiosTest, ASmallTerminalTellsTheSizeNoticeOnceAndKeepsWhereTheEndGoes) {
    notices = Notices{};
    notices.mode = 1;  // held, as on a terminal
    terminal.terminal_size = {60, 20};
    // Columns 61 to 70 lie beyond the 60-column terminal, so this pass really hides something.
    for (int col = 1; col <= 70; ++col)
        display.at(1, col).character = 'w';
    display.cursor_row = 2;
    present();
    // A second change makes present draw again while the terminal is still too small; the held
    // text must nevertheless contain the notice once.
    display.at(2, 1).character = 'x';
    display.cursor_col = 2;
    present();
    const std::string held(notices.held.data(), static_cast<std::size_t>(notices.held_bytes));
    EXPECT_EQ(held,
              "zephyrtone: the terminal was 60x20, smaller than the 80x25 screen: part of "
              "it was hidden\n");
    // The end clears the notice row and goes below the last output, even with nothing held.
    EXPECT_EQ(std::string(console_modes.end_position,
                          static_cast<std::size_t>(console_modes.end_position_bytes)),
              "\x1b[20;1H\x1b[2K\x1b[3;1H");
    // In the bytes above, row 20 is the terminal's last row, erased with ESC [2K, and row 3 is the
    // one below the cursor's row 2.
    EXPECT_EQ(console_modes.end_position_always, 1);

    // At full size nothing is hidden: the end moves the cursor only for a held notice.
    terminal.terminal_size = {80, 25};
    present();
    EXPECT_EQ(std::string(console_modes.end_position,
                          static_cast<std::size_t>(console_modes.end_position_bytes)),
              "\x1b[3;1H");
    EXPECT_EQ(console_modes.end_position_always, 0);
    notices = Notices{};
}

TEST_F(BiosTest, NothingIsDrawnWhileTheTerminalIsTheShells) {
    console_modes.changed = 3;  // stopped, and continued in the background
    display.at(1, 1).character = 'A';
    present();
    EXPECT_EQ(terminal.take_output(), "");
    // The A was not drawn, but it must not be taken as drawn either: the next pass that may write
    // has to send it.
    console_modes.changed = 0;
    present();
    EXPECT_NE(terminal.take_output().find('A'), std::string::npos);
}

TEST_F(BiosTest, ResizeRedrawsEverything) {
    present();
    terminal.take_output();
    console_modes.resized = 1;
    present();
    EXPECT_NE(terminal.take_output().find("\x1b[2J"), std::string::npos);
    // The flag is not set again here: a changed size alone must also cause a full redraw. The
    // silent pass at the end shows that neither cause stays in force.
    terminal.terminal_size = {100, 30};
    present();
    EXPECT_NE(terminal.take_output().find("\x1b[2J"), std::string::npos);
    present();
    EXPECT_EQ(terminal.take_output(), "");
}

TEST_F(BiosTest, KeyCallsPresentFirst) {
    display.at(3, 3).character = 'k';
    terminal.add_input("q");
    // Input is already waiting, yet the screen is drawn before the answer, so a program that only
    // asks for keys still shows what it wrote.
    EXPECT_TRUE(key_waiting());
    EXPECT_NE(terminal.take_output().find('k'), std::string::npos);
    display.at(3, 4).character = 'm';
    EXPECT_EQ(read_key(), (RawKey{'q', 0}));
    EXPECT_NE(terminal.take_output().find('m'), std::string::npos);
}

TEST_F(BiosTest, KeyWaitingNeverWaits) {
    const Instant start = fake_clock.now();
    EXPECT_FALSE(key_waiting());
    EXPECT_EQ(fake_clock.now(), start);
    terminal.add_input("\x1b[A");
    EXPECT_TRUE(key_waiting());
    EXPECT_TRUE(key_waiting());  // a peek does not take the key
    // An arrow has no character: the first field is 0 and the second is the PC scan code, 72 for
    // Up.
    EXPECT_EQ(read_key(), (RawKey{0, 72}));
    EXPECT_FALSE(key_waiting());
}

TEST_F(BiosTest, LoneEscIsAKeyOnlyAfterItsWait) {
    terminal.add_input("\x1b");
    // An ESC byte may be the start of a sequence, so until the wait has passed there is no key to
    // report: not at escape_wait_ms - 1, but at exactly escape_wait_ms.
    EXPECT_FALSE(key_waiting());
    fake_clock.advance(milliseconds(escape_wait_ms - 1));
    EXPECT_FALSE(key_waiting());
    fake_clock.advance(milliseconds(1));
    EXPECT_TRUE(key_waiting());
    EXPECT_EQ(read_key(), (RawKey{27, 0}));
}

TEST_F(BiosTest, ReadKeyWaitsOutTheEscOrJoinsTheRestOfTheSequence) {
    const Instant start = fake_clock.now();
    terminal.add_input("\x1b");
    EXPECT_EQ(read_key(), (RawKey{27, 0}));
    EXPECT_EQ(fake_clock.now(), start + milliseconds(escape_wait_ms));

    // Each piece within the wait of the one before: one key.
    terminal.add_input("\x1b");
    terminal.add_input_at(fake_clock.now() + milliseconds(escape_wait_ms - 1), "[");
    // This is escape_wait_ms - 1 after the "[", not after the ESC, so the wait has to start again
    // with each piece.
    terminal.add_input_at(fake_clock.now() + milliseconds(2 * escape_wait_ms - 2), "B");
    EXPECT_EQ(read_key(), (RawKey{0, 80}));

    // Arriving after the wait, the rest is keys of its own.
    terminal.add_input("\x1b");
    terminal.add_input_at(fake_clock.now() + milliseconds(escape_wait_ms + 1), "[");
    EXPECT_EQ(read_key(), (RawKey{27, 0}));
    EXPECT_EQ(read_key(), (RawKey{'[', 0}));
}

TEST_F(BiosTest, SequenceUnderWayWaitsForItsEndHoweverSlowly) {
    // Once a byte follows ESC [ it can only be a sequence: pieces seconds apart still make
    // one key, and a 10,000-byte one leaves nothing behind.
    const Instant start = fake_clock.now();
    terminal.add_input("\x1b[1");
    terminal.add_input_at(start + milliseconds(500), ";5");
    terminal.add_input_at(start + milliseconds(3000), "D");
    // ESC [1;5D is Ctrl-Left, whose PC scan code is 115.
    EXPECT_EQ(read_key(), (RawKey{0, 115}));

    std::string long_csi = "\x1b[";
    // 2 bytes of ESC [, 4998 pairs of 2 and the closing "1m" make 2 + 9996 + 2 = 10,000.
    for (int i = 0; i < 4998; ++i)
        long_csi += "1;";
    long_csi += "1m";
    ASSERT_EQ(long_csi.size(), 10000u);
    Instant at = fake_clock.now();
    // Pieces of 700 bytes, each two waits after the last, so a decoder that gave up after one wait
    // would hand out the remainder as typed digits.
    for (std::size_t piece = 0; piece < long_csi.size(); piece += 700) {
        at += milliseconds(2 * escape_wait_ms);
        terminal.add_input_at(at, long_csi.substr(piece, 700));
    }
    terminal.add_input_at(at + milliseconds(1), "z");
    EXPECT_EQ(read_key(), (RawKey{'z', 0}));
    EXPECT_FALSE(key_waiting());

    // ESC [ alone may be Alt-[ (no PC key): after the wait it is dropped and what follows is
    // typed.
    terminal.add_input("\x1b[");
    terminal.add_input_at(fake_clock.now() + milliseconds(escape_wait_ms + 1), "A");
    EXPECT_EQ(read_key(), (RawKey{'A', 0}));
}

TEST_F(BiosTest, BoundTypeAheadKeepsTheNewestKeys) {
    struct Case {
        const char* name;
        std::string typed;
        std::string left;  // the keys waiting afterwards, as characters
    };
    // The buffer holds 15 keys, counted after decoding. The paste gives 2001 keys, because the
    // five bytes ESC [27u are one Esc, and the newest 15 are 14 q and that Esc.
    const Case cases[] = {
        {"none", "", ""},
        {"fewer than the buffer holds", "abc", "abc"},
        {"exactly as many", "abcdefghijklmno", "abcdefghijklmno"},
        {"one more", "abcdefghijklmnop", "bcdefghijklmnop"},
        {"a paste, then Esc", std::string(2000, 'q') + "\x1b[27u", std::string(14, 'q') + "\x1b"},
    };
    for (const Case& c : cases) {
        bios = Bios{};
        terminal.add_input(c.typed);
        bound_type_ahead();
        std::string left;
        while (key_waiting())
            left += static_cast<char>(read_key().character);
        EXPECT_EQ(left, c.left) << c.name;
    }
    // Read one at a time, keys are never dropped.
    bios = Bios{};
    const std::string line(255, 'x');
    terminal.add_input(line);
    std::string read;
    while (key_waiting())
        read += static_cast<char>(read_key().character);
    // All 255 arrive although the bound is 15: dropping is the work of bound_type_ahead, which was
    // not called here.
    EXPECT_EQ(read, line);
}

TEST_F(BiosTest, WaitForKeyLeavesTheKey) {
    const Instant start = fake_clock.now();
    terminal.add_input_at(start + milliseconds(500), "x");
    // The fake clock moves to the moment the key arrives, and the key is still there for read_key.
    wait_for_key();
    EXPECT_EQ(fake_clock.now(), start + milliseconds(500));
    EXPECT_EQ(read_key(), (RawKey{'x', 0}));
}

TEST_F(BiosTest, DiscardedKeysAreNoKeys) {
    // A terminal's reply to a device attributes query, then the euro sign in UTF-8. key_waiting
    // must not report these, or a caller would go on to block in read_key.
    terminal.add_input("\x1b[?62;22c\xe2\x82\xac");
    EXPECT_FALSE(key_waiting());
    terminal.add_input("z");
    EXPECT_EQ(read_key(), (RawKey{'z', 0}));
}

TEST_F(BiosTest, FlushKeysDiscardsEverythingTypedAhead) {
    terminal.add_input("abc\x1b[A\x1b");
    EXPECT_TRUE(key_waiting());
    flush_keys();
    EXPECT_FALSE(key_waiting());
    // The input ended in a lone ESC. Had the flush left it pending, passing time could still turn
    // it into a key, so the check is repeated later.
    fake_clock.advance(milliseconds(100));
    EXPECT_FALSE(key_waiting());
    terminal.add_input("d");
    EXPECT_EQ(read_key(), (RawKey{'d', 0}));
}

TEST_F(BiosTest, KeysTypedFirstComeBeforeTheConsolesAndAreNeverDropped) {
    terminal.add_input("ab");
    // 3 + 20 + 1 = 24 keys, more than the 15 that bound_type_ahead leaves of console input.
    const std::string first = " 1\r" + std::string(20, '4') + "\r";
    type_keys_first(first);
    // More than the type-ahead bound, and none dropped or put after the console's keys.
    bound_type_ahead();
    std::string read;
    while (key_waiting()) {
        read += static_cast<char>(read_key().character);
        bound_type_ahead();
    }
    EXPECT_EQ(read, first + "ab");
    EXPECT_EQ(bios.typed_first.size(), 0u);
    // Decoded as the console's own: Enter is the Enter key.
    terminal.add_input("\r");
    const RawKey enter = read_key();
    type_keys_first("\r");
    EXPECT_EQ(read_key(), enter);
    // A flush discards them too.
    type_keys_first("xyz");
    flush_keys();
    EXPECT_FALSE(key_waiting());
}

TEST_F(BiosTest, KeysTypedBeforeTheEndAreStillRead) {
    terminal.add_input("ab");
    // The end of input must not overtake bytes that came before it: both keys are still delivered.
    terminal.end_input();
    EXPECT_EQ(read_key(), (RawKey{'a', 0}));
    EXPECT_TRUE(key_waiting());
    EXPECT_EQ(read_key(), (RawKey{'b', 0}));
}

#if GTEST_HAS_DEATH_TEST
using BiosDeathTest = BiosTest;

TEST_F(BiosDeathTest, EndOfConsoleInputEndsTheProcessAsAHangUp) {
    // This style runs the test binary afresh for each death check instead of continuing in a
    // forked copy, which is unreliable once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    terminal.end_input();
    EXPECT_EXIT(read_key(), ::testing::KilledBySignal(SIGHUP), "");
    EXPECT_EXIT(wait_for_key(), ::testing::KilledBySignal(SIGHUP), "");
    EXPECT_EXIT(key_waiting(), ::testing::KilledBySignal(SIGHUP), "");
    // With no console no key can ever come, so read_key ends the process here too, whereas
    // key_waiting just answers false.
    console = nullptr;
    EXPECT_EXIT(read_key(), ::testing::KilledBySignal(SIGHUP), "");
}
#endif  // GTEST_HAS_DEATH_TEST

TEST_F(BiosTest, NoConsoleKeepsTheDisplayInMemory) {
    console = nullptr;
    display.at(1, 1).character = 'A';
    present();
    EXPECT_FALSE(key_waiting());
    flush_keys();
    EXPECT_EQ(display.at(1, 1).character, 'A');
}

}  // namespace
}  // namespace zt::machine
