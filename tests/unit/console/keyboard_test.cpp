/*
 * Drives the keyboard code from its two sources, bytes sent by a fake terminal and raw keys put
 * straight into the BIOS queue, and checks what polling, reading and peeking give. The queue and
 * the keyboard's lookahead are global state, so the tests that loop over key cases reset both
 * before each one. With input redirected, polls take bytes from the file and end the program when
 * it runs out. The text helpers come last and need no fixture.
 */
#include "console/keyboard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/errors.hpp"
#include "tests/unit/console/console_fixture.hpp"

namespace zt {
namespace {

using KeyboardTest = ConsoleTest;

// Two characters, so extended(72) is a zero byte followed by H. It is built from a character list
// because a C string would end at the zero.
Text extended(std::uint8_t scan) {
    return Text{'\0', static_cast<char>(scan)};
}

struct TypedCase {
    const char* name;
    std::string bytes;  // what the terminal sends
    Text key;           // what poll_key gives for it
};

TEST_F(KeyboardTest, PollKeyGivesTheKeyTextOfWhatWasTyped) {
    // The alt-a bytes are two literals because \x1ba would be read as a single hex escape. The two
    // UTF-8 bytes of e acute come back as one byte, 82 hex.
    const TypedCase cases[] = {
        {"nothing", "", ""},
        {"shifted letter", "Q", "Q"},
        {"letter", "q", "q"},
        {"enter", "\r", "\r"},
        {"backspace as DEL", "\x7f", "\x08"},
        {"tab", "\t", "\t"},
        {"ctrl-c", "\x03", "\x03"},
        {"kitty escape", "\x1b[27u", "\x1b"},
        {"up", "\x1b[A", extended(72)},
        {"f1", "\x1bOP", extended(59)},
        {"alt-a",
         "\x1b"
         "a",
         extended(30)},
        {"ctrl-2", std::string(1, '\0'), extended(3)},
        {"ctrl-left", "\x1b[1;5D", extended(115)},
        {"e acute", "\xc3\xa9", "\x82"},
    };
    for (const auto& c : cases) {
        machine::bios = machine::Bios{};
        keyboard = Keyboard{};
        terminal.add_input(c.bytes);
        EXPECT_EQ(poll_key(), c.key) << c.name;
        EXPECT_EQ(poll_key(), "") << c.name << ": the key is consumed";
    }
}

TEST_F(KeyboardTest, LoneEscapeComesAfterItsWait) {
    terminal.add_input("\x1b");
    // The escape byte could still be the start of a sequence such as \x1b[A, so the first poll
    // gives nothing.
    EXPECT_EQ(poll_key(), "");
    await_key();
    EXPECT_EQ(poll_key(), "\x1b");
}

struct RawCase {
    const char* name;
    bool enhanced;
    std::vector<machine::RawKey> raw;  // what the BIOS holds
    std::vector<Text> polls;           // what successive polls give
};

TEST_F(KeyboardTest, ClassificationPassesDiscardsAndDropsKeys) {
    // A break and a discarded key both give an empty poll when alone, but differ with q behind
    // them: the break is skipped within the same poll, while the discarded key uses that poll up
    // and q comes with the next.
    const RawCase cases[] = {
        {"break alone", false, {{0, 0}}, {""}},
        {"break, then q", false, {{0, 0}, {'q', 16}}, {"q", ""}},
        {"253 is discarded", false, {{253, 0}}, {""}},
        {"alt-backspace is discarded", false, {{0, 14}}, {""}},
        {"a discarded key hides the next one for one poll", false, {{0, 14}, {'q', 16}}, {"", "q"}},
        {"224 is a character", false, {{224, 72}}, {"\xe0"}},
        {"224 with enhanced keyboard", true, {{224, 72}}, {extended(72)}},
        {"240 with enhanced keyboard", true, {{240, 80}}, {extended(80)}},
        {"224 with an unknown scan code", true, {{224, 14}}, {""}},
        {"255", false, {{255, 0}}, {"\xff"}},
        {"ctrl-prtsc", false, {{0, 114}}, {extended(114)}},
        {"alt-equals", false, {{0, 131}}, {extended(131)}},
        {"alt-f12", false, {{0, 140}}, {extended(140)}},
        {"past alt-f12", false, {{0, 141}}, {""}},
        {"scan 74 (grey minus)", false, {{0, 74}}, {""}},
    };
    for (const auto& c : cases) {
        machine::bios = machine::Bios{};
        keyboard = Keyboard{};
        keyboard.enhanced_keyboard = c.enhanced;
        for (const auto& raw : c.raw)
            machine::bios.keys.push_back(raw);
        for (const auto& want : c.polls)
            EXPECT_EQ(poll_key(), want) << c.name;
        // An empty poll result alone would not show that the key had left the queue.
        EXPECT_TRUE(machine::bios.keys.empty()) << c.name;
    }
}

TEST_F(KeyboardTest, ReadKeyTakesThePeekedKeyAndSkipsDiscardedOnes) {
    machine::bios.keys = {{0, 14}, {253, 0}, {'x', 45}, {0, 0}};
    // Unlike a poll, one read goes past both discarded keys to reach x.
    EXPECT_EQ(read_key(), (Key{Key::Kind::character, 'x'}));
    EXPECT_TRUE(peek_key());
    // The peek moves the break key into the lookahead, and the next read takes it from there and
    // empties it.
    EXPECT_EQ(keyboard.lookahead_key, (Key{Key::Kind::break_key, 0}));
    EXPECT_EQ(read_key(), (Key{Key::Kind::break_key, 0}));
    EXPECT_FALSE(keyboard.lookahead_key.has_value());
}

TEST_F(KeyboardTest, PollKeyLeavesTheScreenAlone) {
    start_screen();
    const auto before = machine::display;
    terminal.add_input("a\x1b[A\r");
    EXPECT_EQ(poll_key(), "a");
    EXPECT_EQ(poll_key(), extended(72));
    EXPECT_EQ(poll_key(), "\r");
    EXPECT_EQ(machine::display.cells, before.cells);
    EXPECT_EQ(machine::display.cursor_shape, machine::CursorShape::hidden);
}

TEST_F(KeyboardTest, PollKeyKeepsTheNewestFifteenKeysWaiting) {
    // Twenty keys came while the poller was busy: the five oldest are gone.
    terminal.add_input("abcdefghij");
    // Nine letters and an arrow are ten keys, though the arrow is three bytes: the limit counts
    // keys. Of the twenty, a to e are dropped, which leaves f to s and the arrow.
    terminal.add_input("klmnopqrs\x1b[A");
    std::string polled;
    for (Text key; !(key = poll_key()).empty();)
        polled += key;
    EXPECT_EQ(polled, "fghijklmnopqrs" + extended(72));
    // Keys that come in between polls join the ones still waiting.
    terminal.add_input("0123456789");
    EXPECT_EQ(poll_key(), "0");
    // Nine digits still wait, so ten letters make nineteen keys and the four oldest, 1 to 4, go.
    terminal.add_input("abcdefghij");
    std::string rest;
    for (Text key; !(key = poll_key()).empty();)
        rest += key;
    EXPECT_EQ(rest, "56789abcdefghij");
}

TEST_F(KeyboardTest, RedirectedPollReadsOneByteEach) {
    // The explicit length keeps the zero byte in the string. From a file it reads as a one-byte
    // text, not as the extended key it gives from a terminal.
    redirect_input(std::string("a\0\xfe\x03", 4));
    screen_setup();
    EXPECT_EQ(poll_key(), "a");
    EXPECT_EQ(poll_key(), std::string(1, '\0'));
    EXPECT_EQ(poll_key(), "\xfe");
    EXPECT_EQ(poll_key(), "\x03");
}

#if GTEST_HAS_DEATH_TEST
TEST_F(KeyboardTest, RedirectedPollEndsTheProgramAtTheEndOfInput) {
    redirect_input("z");
    screen_setup();
    EXPECT_EQ(poll_key(), "z");
    // Runs in a child process, so the exit does not end the test program itself.
    EXPECT_EXIT(poll_key(), ::testing::ExitedWithCode(0), "");
}
#endif  // GTEST_HAS_DEATH_TEST

TEST_F(KeyboardTest, AwaitKeyReturnsWhenAKeyMayBeThere) {
    terminal.add_input_at(clock.now() + std::chrono::seconds(5), "k");
    const auto start = clock.now();
    await_key();
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(5));
    EXPECT_EQ(poll_key(), "k");
    redirect_input("");
    screen_setup();
    await_key();  // redirected: at once, the poll itself reads
}

TEST(TextHelpers, CharTextTakesBytesOnly) {
    EXPECT_EQ(char_text(27), "\x1b");
    EXPECT_EQ(char_text(0), std::string(1, '\0'));
    EXPECT_EQ(char_text(255), "\xff");
    // -1 and 256 lie just outside the byte range, and the other two are the ends of signed 16
    // bits.
    for (const int code : {-1, 256, 32767, -32768}) {
        const auto error = error_trap([&] { char_text(code); });
        EXPECT_EQ(error, std::optional<std::uint16_t>(5)) << code;
    }
}

TEST(TextHelpers, TextEqualsIsExact) {
    EXPECT_TRUE(text_equals("q", "q"));
    EXPECT_TRUE(text_equals("", ""));
    EXPECT_FALSE(text_equals("Q", "q"));
    EXPECT_FALSE(text_equals("1 ", "1"));
    EXPECT_FALSE(text_equals(std::string(1, '\0'), ""));
    EXPECT_TRUE(text_equals(extended(72), extended(72)));
    // Both texts begin with a zero byte, so a comparison that stopped there would call them equal.
    EXPECT_FALSE(text_equals(extended(72), extended(80)));
}

TEST(TextHelpers, AssignTextCopies) {
    Text source = "abc";
    // Starts out longer than the source, to show that no tail of the old text stays behind.
    Text target = "longer text";
    assign_text(target, source);
    EXPECT_EQ(target, "abc");
    source[0] = 'x';
    EXPECT_EQ(target, "abc");
    assign_text(target, target);
    EXPECT_EQ(target, "abc");
}

}  // namespace
}  // namespace zt
