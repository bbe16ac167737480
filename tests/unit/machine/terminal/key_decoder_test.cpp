/*
 * Feeds byte strings to KeyDecoder and compares the keys it gives, as text from describe(), with
 * the expected ones. Most checks walk tables: one of sequences that must decode alike under
 * several TERM values, others where the TERM can decide the result. push() appends finished keys
 * to the caller's vector and may keep an unfinished tail; holding() tells of such a tail,
 * undecided() whether it could be a key by itself, and force() ends the wait and gives what the
 * tail is worth. The remaining checks look at that held state, at very long input and at 8-bit
 * character tables.
 */
#include "machine/terminal/key_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/bios.hpp"
#include "tests/unit/machine/terminal/decoding.hpp"

namespace zt::machine {
namespace {

// One row of the main table: the bytes as sent and the keys expected, in order. An empty key list
// means that the bytes must be swallowed without leaving a stray character.
struct Case {
    const char* name;
    // A std::string and not a C string, because a row can hold a NUL byte: std::string("\0", 1)
    // keeps it, while a plain "\0" literal would end there and leave the row empty.
    std::string bytes;
    std::vector<RawKey> keys;
};

// A key with a character. The scan code stays 0, so describe() turns ch('q') into "(113,0)".
RawKey ch(int c) {
    return RawKey{static_cast<std::uint8_t>(c), 0};
}
// A key without a character, known by its scan code alone: Up is "(0,72)". The place of the number
// matters, since Ctrl-2 is "(0,3)" and Ctrl-C is "(3,0)".
RawKey ext(int scan) {
    return RawKey{0, static_cast<std::uint8_t>(scan)};
}

// ESC [ 1;1;...;1 m, 10,000 bytes.
std::string long_csi() {
    std::string sequence = "\x1b[";
    // The two bytes of ESC [ plus 4998 times two bytes plus the closing "1m" make 2 + 9996 + 2 =
    // 10,000.
    for (int i = 0; i < 4998; ++i)
        sequence += "1;";
    return sequence + "1m";
}

// Each row must hold under every entry of terminal_types and for any split of its bytes into
// pushes, so a sequence whose meaning depends on TERM belongs in the tables further down. In the
// xterm forms the second number is 1 plus the sum of Shift 1, Alt 2 and Ctrl 4: in ESC [ 1 ; 5 D
// the 5 means Ctrl, giving Ctrl-Left, and a 6 means Ctrl with Shift.
const std::vector<Case>& cases() {
    // Where a letter or digit that is also a hex digit follows an escape, the literal is split in
    // two. A hex escape takes in every hex digit after it, so "\x1ba" would be the single value
    // 0x1BA and not ESC followed by a.
    static const std::vector<Case> table = {
        {"letter", "q", {ch('q')}},
        {"capital", "Q", {ch('Q')}},
        {"digits and punctuation", "4 0.", {ch('4'), ch(' '), ch('0'), ch('.')}},
        {"Enter", "\r", {ch(13)}},
        {"Backspace as DEL", "\x7f", {ch(8)}},
        {"Ctrl-H", "\x08", {ch(8)}},
        {"Tab", "\t", {ch(9)}},
        {"Ctrl-A", "\x01", {ch(1)}},
        {"Ctrl-C", "\x03", {ch(3)}},
        {"Ctrl-J", "\x0a", {ch(10)}},
        {"Ctrl-Z", "\x1a", {ch(26)}},
        {"Ctrl-backslash", "\x1c", {ch(28)}},
        {"Ctrl-]", "\x1d", {ch(29)}},
        {"Ctrl-^", "\x1e", {ch(30)}},
        {"Ctrl-_", "\x1f", {ch(31)}},
        {"NUL is Ctrl-2", std::string("\0", 1), {ext(3)}},
        {"Esc alone after the wait", "\x1b", {ch(27)}},
        {"CSI 27 u is Esc", "\x1b[27u", {ch(27)}},
        {"Up CSI", "\x1b[A", {ext(72)}},
        {"Up SS3", "\x1bOA", {ext(72)}},
        {"Down CSI", "\x1b[B", {ext(80)}},
        {"Down SS3", "\x1bOB", {ext(80)}},
        {"Right CSI", "\x1b[C", {ext(77)}},
        {"Right SS3", "\x1bOC", {ext(77)}},
        {"Left CSI", "\x1b[D", {ext(75)}},
        {"Left SS3", "\x1bOD", {ext(75)}},
        {"Home CSI", "\x1b[H", {ext(71)}},
        {"Home SS3", "\x1bOH", {ext(71)}},
        {"Home tmux", "\x1b[1~", {ext(71)}},
        {"Home VT", "\x1b[7~", {ext(71)}},
        {"End CSI", "\x1b[F", {ext(79)}},
        {"End SS3", "\x1bOF", {ext(79)}},
        {"End tmux", "\x1b[4~", {ext(79)}},
        {"End VT", "\x1b[8~", {ext(79)}},
        {"PgUp", "\x1b[5~", {ext(73)}},
        {"PgDn", "\x1b[6~", {ext(81)}},
        {"Ins", "\x1b[2~", {ext(82)}},
        {"Del", "\x1b[3~", {ext(83)}},
        {"Shift-Left is Left", "\x1b[1;2D", {ext(75)}},
        {"Ctrl-Left", "\x1b[1;5D", {ext(115)}},
        {"Ctrl-Right", "\x1b[1;5C", {ext(116)}},
        {"Ctrl-End", "\x1b[1;5F", {ext(117)}},
        {"Ctrl-PgDn", "\x1b[6;5~", {ext(118)}},
        {"Ctrl-Home", "\x1b[1;5H", {ext(119)}},
        {"Ctrl-PgUp", "\x1b[5;5~", {ext(132)}},
        {"Shift-Tab", "\x1b[Z", {ext(15)}},
        {"F1", "\x1bOP", {ext(59)}},
        {"F2", "\x1bOQ", {ext(60)}},
        {"F3", "\x1bOR", {ext(61)}},
        {"F4", "\x1bOS", {ext(62)}},
        {"F5", "\x1b[15~", {ext(63)}},
        {"F6", "\x1b[17~", {ext(64)}},
        {"F7", "\x1b[18~", {ext(65)}},
        {"F8", "\x1b[19~", {ext(66)}},
        {"F9", "\x1b[20~", {ext(67)}},
        {"F10", "\x1b[21~", {ext(68)}},
        {"F11", "\x1b[23~", {ext(133)}},
        {"F12", "\x1b[24~", {ext(134)}},
        {"F1 CSI form", "\x1b[11~", {ext(59)}},
        {"Shift-F1", "\x1b[1;2P", {ext(84)}},
        {"Shift-F10", "\x1b[21;2~", {ext(93)}},
        {"Ctrl-F1", "\x1b[1;5P", {ext(94)}},
        {"Ctrl-F10", "\x1b[21;5~", {ext(103)}},
        {"Alt-F1", "\x1b[1;3P", {ext(104)}},
        {"Alt-F10", "\x1b[21;3~", {ext(113)}},
        {"Shift-F11", "\x1b[23;2~", {ext(135)}},
        {"Shift-F12", "\x1b[24;2~", {ext(136)}},
        {"Ctrl-F11", "\x1b[23;5~", {ext(137)}},
        {"Ctrl-F12", "\x1b[24;5~", {ext(138)}},
        {"Alt-F11", "\x1b[23;3~", {ext(139)}},
        {"Alt-F12", "\x1b[24;3~", {ext(140)}},
        {"Alt-q", "\x1bq", {ext(16)}},
        {"Alt-p", "\x1bp", {ext(25)}},
        {"Alt-a",
         "\x1b"
         "a",
         {ext(30)}},
        {"Alt-l", "\x1bl", {ext(38)}},
        {"Alt-z", "\x1bz", {ext(44)}},
        {"Alt-m", "\x1bm", {ext(50)}},
        {"Alt-Shift-A",
         "\x1b"
         "A",
         {ext(30)}},
        {"Alt-1",
         "\x1b"
         "1",
         {ext(120)}},
        {"Alt-9",
         "\x1b"
         "9",
         {ext(128)}},
        {"Alt-0",
         "\x1b"
         "0",
         {ext(129)}},
        {"Alt-minus", "\x1b-", {ext(130)}},
        {"Alt-equals", "\x1b=", {ext(131)}},
        {"Alt-Backspace", "\x1b\x7f", {ext(14)}},
        {"Esc Esc", "\x1b\x1b", {ch(27), ch(27)}},
        {"e acute", "\xc3\xa9", {ch(0x82)}},
        {"pound sign", "\xc2\xa3", {ch(0x9C)}},
        {"full block", "\xe2\x96\x88", {ch(0xDB)}},
        {"house", "\xe2\x8c\x82", {ch(0x7F)}},
        {"euro discarded", "\xe2\x82\xac", {}},
        {"arrow glyph is no Esc", "\xe2\x86\x90", {}},
        {"smiley is no Ctrl-A", "\xe2\x98\xba", {}},
        {"invalid UTF-8 discarded", "\xff\xfe", {}},
        {"truncated UTF-8 discarded", "\xc3", {}},
        {"DA1 answer discarded", "\x1b[?62;22c", {}},
        {"unknown CSI discarded", "\x1b[200~", {}},
        {"mouse report discarded", "\x1b[M !!", {}},
        {"Ctrl-Shift-F1 discarded", "\x1b[1;6P", {}},
        {"Alt-Up discarded", "\x1b[1;3A", {}},
        {"key after a sequence", "\x1b[Aq", {ext(72), ch('q')}},
        {"sequence after text", "ab\x1b[B", {ch('a'), ch('b'), ext(80)}},
        {"Esc Esc then Up", "\x1b\x1b[A", {ch(27), ext(72)}},
        {"Alt-Shift-P", "\x1bP", {ext(25)}},
        // Unasked control strings are taken as what a person can type: Alt-] (no PC key) and text.
        {"unasked OSC", "\x1b]0;x\x07", {ch('0'), ch(';'), ch('x'), ch(7)}},
        {"Alt-O after the wait", "\x1bO", {ext(24)}},
        {"SS3 without a final byte", "\x1bO1", {ext(24), ch('1')}},
        {"unknown SS3 discarded", "\x1bOe", {}},
        {"lone 8-bit CSI byte is no CSI",
         "\x9b"
         "A",
         {ch('A')}},
        {"8-bit SS3 byte is no SS3",
         "\x8f"
         "P",
         {ch('P')}},
        {"CSI broken off by a control byte", "\x1b[1\x01", {ch(1)}},
        {"CSI broken off by Esc", "\x1b[1\x1b[A", {ext(72)}},
        {"three parameters discarded", "\x1b[1;5;1A", {}},
        {"modifier code 0 discarded", "\x1b[1;0A", {}},
        {"sub-parameters discarded", "\x1b[97;5:1u", {}},
        {"private marker discarded", "\x1b[?1u", {}},
        {"CSI u Ctrl-a", "\x1b[97;5u", {ch(1)}},
        {"CSI u largest code point discarded", "\x1b[1114111u", {}},
        {"CSI u past the largest code point", "\x1b[1114112uq", {ch('q')}},
        {"leading zeros past any key's length", "\x1b[0000000000000000005~q", {ch('q')}},
        {"mouse report with 8-bit bytes", "\x1b[M\xff\xff\xffq", {ch('q')}},
        {"overlong UTF-8 discarded", "\xc0\xaf", {}},
        {"UTF-8 surrogate discarded", "\xed\xa0\x80", {}},
        {"UTF-8 past the largest code point", "\xf4\x90\x80\x80", {}},
        {"UTF-8 broken off by a letter",
         "\xc3"
         "a",
         {ch('a')}},
        {"Alt with a character beyond ASCII", "\x1b\xc3\xa9", {}},
        {"10,000-byte CSI swallowed whole", long_csi() + "q", {ch('q')}},
        // The Linux console.
        {"console F1", "\x1b[[A", {ext(59)}},
        {"console F2", "\x1b[[B", {ext(60)}},
        {"console F3", "\x1b[[C", {ext(61)}},
        {"console F4", "\x1b[[D", {ext(62)}},
        {"console F5", "\x1b[[E", {ext(63)}},
        {"console F-key after text", "1\x1b[[A2", {ch('1'), ext(59), ch('2')}},
        {"unknown ESC [ [ final discarded", "\x1b[[Fq", {ch('q')}},
        {"ESC [ [ broken off by a control byte", "\x1b[[\x01", {ch(1)}},
        // rxvt: lower-case SS3 finals are Ctrl, lower-case CSI finals Shift with a cursor key.
        {"rxvt Ctrl-Left", "\x1bOd", {ext(115)}},
        {"rxvt Ctrl-Right", "\x1bOc", {ext(116)}},
        {"rxvt Ctrl-Up has no PC key", "\x1bOa", {}},
        {"rxvt Ctrl-Down has no PC key", "\x1bOb", {}},
        {"rxvt Shift-Up is Up", "\x1b[a", {ext(72)}},
        {"rxvt Shift-Down is Down", "\x1b[b", {ext(80)}},
        {"rxvt Shift-Right is Right", "\x1b[c", {ext(77)}},
        {"rxvt Shift-Left is Left", "\x1b[d", {ext(75)}},
        // rxvt: ^ ends a key with Ctrl, $ with Shift, @ with both.
        {"rxvt Ctrl-Home", "\x1b[7^", {ext(119)}},
        {"rxvt Ctrl-End", "\x1b[8^", {ext(117)}},
        {"rxvt Ctrl-PgUp", "\x1b[5^", {ext(132)}},
        {"rxvt Ctrl-PgDn", "\x1b[6^", {ext(118)}},
        {"rxvt Ctrl-Ins has no PC key", "\x1b[2^", {}},
        {"rxvt Ctrl-Del has no PC key", "\x1b[3^", {}},
        {"rxvt Ctrl-F1", "\x1b[11^", {ext(94)}},
        {"rxvt Ctrl-F5", "\x1b[15^", {ext(98)}},
        {"rxvt Ctrl-F6", "\x1b[17^", {ext(99)}},
        {"rxvt Ctrl-F10", "\x1b[21^", {ext(103)}},
        {"rxvt Ctrl-F11", "\x1b[23^", {ext(137)}},
        {"rxvt Ctrl-F12", "\x1b[24^", {ext(138)}},
        {"rxvt Shift-Home is Home", "\x1b[7$", {ext(71)}},
        {"rxvt Shift-End is End", "\x1b[8$", {ext(79)}},
        {"rxvt Shift-Ins is Ins", "\x1b[2$", {ext(82)}},
        {"rxvt Shift-Del is Del", "\x1b[3$", {ext(83)}},
        {"rxvt Shift-PgUp is PgUp", "\x1b[5$", {ext(73)}},
        {"rxvt Shift-F11", "\x1b[23$", {ext(135)}},
        {"rxvt Shift-F12", "\x1b[24$", {ext(136)}},
        {"rxvt Ctrl-Shift-Home is Ctrl-Home", "\x1b[7@", {ext(119)}},
        {"rxvt Ctrl-Shift-End is Ctrl-End", "\x1b[8@", {ext(117)}},
        {"rxvt Ctrl-Shift-F11 discarded", "\x1b[23@", {}},
        {"rxvt Ctrl-Shift-F3 discarded", "\x1b[25^", {}},
        {"rxvt Shift-End then a key", "\x1b[8$q", {ext(79), ch('q')}},
        // VT220's F13-F20: Shift-F3 to Shift-F10 in rxvt and the Linux console.
        {"Shift-F3 as F13", "\x1b[25~", {ext(86)}},
        {"Shift-F4 as F14", "\x1b[26~", {ext(87)}},
        {"Shift-F5 as F15", "\x1b[28~", {ext(88)}},
        {"Shift-F6 as F16", "\x1b[29~", {ext(89)}},
        {"Shift-F7 as F17", "\x1b[31~", {ext(90)}},
        {"Shift-F8 as F18", "\x1b[32~", {ext(91)}},
        {"Shift-F9 as F19", "\x1b[33~", {ext(92)}},
        {"Shift-F10 as F20", "\x1b[34~", {ext(93)}},
        {"no VT220 key 27 with ^", "\x1b[27^", {}},
        {"^ without a number discarded", "\x1b[^q", {ch('q')}},
        {"^ after two numbers discarded", "\x1b[1;5^q", {ch('q')}},
        {"^ with a number past any key", "\x1b[99999999^q", {ch('q')}},
        // A '$' after two numbers is an intermediate: a mode report, no key.
        {"mode report discarded", "\x1b[1;2$yq", {ch('q')}},
        {"private mode report discarded", "\x1b[?1036;2$yq", {ch('q')}},
        // PuTTY's F1-F4.
        {"PuTTY F1", "\x1b[11~", {ext(59)}},
        {"PuTTY F2", "\x1b[12~", {ext(60)}},
        {"PuTTY F3", "\x1b[13~", {ext(61)}},
        {"PuTTY F4", "\x1b[14~", {ext(62)}},
    };
    return table;
}

// The terminals whose sequences the table holds; each one's terminfo entry must leave every
// case as it is.
constexpr const char* terminal_types[] = {
    "xterm-256color", "xterm", "tmux-256color", "screen", "linux", "rxvt-unicode", "rxvt"};

// Gives each sequence to the decoder in a single push. decode_all() then forces whatever is still
// held, which is how a row with nothing but ESC comes out as ch(27).
TEST(KeyDecoderTest, TurnsByteSequencesIntoPcKeys) {
    for (const char* terminal : terminal_types) {
        for (const Case& c : cases()) {
            // A new decoder for each row, so that a tail left by one row cannot join the bytes of
            // the next and blame the wrong case.
            KeyDecoder decoder(terminal);
            // Comparing text makes a failure print both key lists in full, for example "(0,72)"
            // against "(27,0)", beside the row's name.
            EXPECT_EQ(describe(decode_all(decoder, c.bytes)), describe(c.keys))
                << c.name << " with TERM=" << terminal;
        }
    }
}

// The finest split that reads can make: every boundary inside a sequence falls between two pushes,
// so the decoder has to carry its state across them. For Ctrl-Left, ESC [ 1 ; 5 D, the first five
// pushes give no key and the sixth gives (0,115).
TEST(KeyDecoderTest, GivesTheSameKeysByteByByte) {
    for (const char* terminal : terminal_types) {
        for (const Case& c : cases()) {
            KeyDecoder decoder(terminal);
            // One vector serves all the pushes of a row; the keys pile up in it in the order they
            // were finished.
            std::vector<RawKey> keys;
            // The view points at a loop variable that is gone by the next turn, so the decoder
            // must hold pending bytes by value and never keep the span it was given.
            for (const char byte : c.bytes)
                decoder.push(as_bytes(std::string_view(&byte, 1)), keys);
            // Rows that end in the middle of something, such as a lone ESC or ESC O, give their
            // last keys only here.
            if (decoder.holding()) decoder.force(keys);
            EXPECT_EQ(describe(keys), describe(c.keys)) << c.name << " with TERM=" << terminal;
        }
    }
}

// Pins down the difference between holding() and undecided(). All these prefixes are held without
// a key, but ESC may be the Esc key itself, and ESC [ or ESC O may be Alt with that character, so
// only time can tell. ESC [ 1 is already a sequence cut short, and its rest can be awaited without
// such a doubt.
TEST(KeyDecoderTest, OnlyEscAndItsFirstByteWaitOnTime) {
    struct Held {
        const char* bytes;
        bool undecided;  // the held bytes may be a key of their own
    };
    // The rows cover several kinds of tail: a CSI with parameters or an intermediate, a mouse
    // report short of its three bytes, and UTF-8 short of one byte, since 0xC3 opens a two-byte
    // character and 0xE2 a three-byte one.
    const Held cases[] = {
        {"\x1b", true},    {"\x1b[", true},     {"\x1bO", true},   {"\x1b[1", false},
        {"\x1b[[", false}, {"\x1b[1;5", false}, {"\x1b[M", false}, {"\x1b[M!", false},
        {"\xc3", false},   {"\xe2\x82", false}, {"\x1b[!", false}, {"\x1b[7", false},
    };
    for (const Held& c : cases) {
        KeyDecoder decoder;
        std::vector<RawKey> keys;
        decoder.push(as_bytes(c.bytes), keys);
        // Adding 1 skips the first byte, mostly ESC, so that the message shows the readable rest
        // and sends no control byte to the screen. For a one-byte row it points at the closing NUL
        // and prints nothing.
        EXPECT_TRUE(keys.empty()) << c.bytes + 1;
        EXPECT_TRUE(decoder.holding()) << c.bytes + 1;
        EXPECT_EQ(decoder.undecided(), c.undecided) << c.bytes + 1;
    }
}

// The mix that tmux sends: numbered forms ending in ~ for Home, End and Del, SS3 for the arrows
// and a modifier number for Ctrl-Left. Nothing that this TERM brings with it may turn one of them
// into another key.
TEST(KeyDecoderTest, TmuxTerminfoGivesTheSameKeys) {
    const std::vector<Case> tmux_cases = {
        {"Home", "\x1b[1~", {ext(71)}}, {"End", "\x1b[4~", {ext(79)}},
        {"Up", "\x1bOA", {ext(72)}},    {"Shift-F1", "\x1b[1;2P", {ext(84)}},
        {"Del", "\x1b[3~", {ext(83)}},  {"Ctrl-Left", "\x1b[1;5D", {ext(115)}},
    };
    for (const Case& c : tmux_cases) {
        KeyDecoder decoder("tmux-256color");
        EXPECT_EQ(describe(decode_all(decoder, c.bytes)), describe(c.keys)) << c.name;
    }
}

// What each terminal sent for the line editor's keys, read from it under X with the keypad in
// its normal and its application mode (xdotool typing into the real terminal); the TERM each
// one sets. konsole and VTE's xfce4-terminal call themselves xterm-256color.
struct Sent {
    // Goes to the decoder's constructor, so it decides how the bytes are read, and also into the
    // failure message.
    const char* term;
    // Only a label for the message. The same key can stand in several rows of one terminal, as
    // st's Home does with ESC [ H and ESC [ 1 ~, because the keypad's mode changes what is sent.
    const char* key;
    std::string bytes;
    // Empty where the PC has no such key, as for the keypad's 5 with NumLock off.
    std::vector<RawKey> keys;
};

// Rows of both keypad modes stand side by side under one TERM. The decoder is given the TERM but
// not the mode, so it has to know both forms at once.
const std::vector<Sent>& sent_by_terminals() {
    // Plain locals, made anew on every call but read only in the first, when the static table
    // copies them.
    const RawKey insert = ext(82), del = ext(83), home = ext(71), end = ext(79), left = ext(75),
                 right = ext(77), up = ext(72), down = ext(80), ctrl_left = ext(115),
                 ctrl_right = ext(116), ctrl_end = ext(117), f1 = ext(59), f10 = ext(68);
    // In the keypad rows the SS3 final is the key's character plus 0x40: k is 0x6B, which gives
    // 0x2B, a plus sign, and M is 0x4D, which gives 13, Enter. Finals p to y are therefore 0 to 9.
    // In the st, urxvt and mlterm rows those digits count as the keys printed below them: t is 4
    // and so Left, w is 7 and so Home, q is 1 and so End.
    static const std::vector<Sent> table = {
        // st before the keypad's application mode: editing commands for Insert and Delete.
        {"st-256color", "Insert", "\x1b[4h", {insert}},
        {"st-256color", "Delete", "\x1b[P", {del}},
        {"st-256color", "Home", "\x1b[H", {home}},
        {"st-256color", "End", "\x1b[4~", {end}},
        {"st-256color", "Ctrl-End", "\x1b[J", {ctrl_end}},
        {"st-256color", "Shift-Delete", "\x1b[2K", {del}},
        {"st-256color", "Shift-Home", "\x1b[2J", {home}},
        {"st-256color", "Shift-End", "\x1b[K", {end}},
        {"st-256color", "Ctrl-Delete (no PC key), then a", "\x1b[Ma", {ch('a')}},
        {"st-256color", "Ctrl-Insert (no PC key)", "\x1b[L", {}},
        // st in application mode.
        {"st-256color", "Insert", "\x1b[2~", {insert}},
        {"st-256color", "Delete", "\x1b[3~", {del}},
        {"st-256color", "Home", "\x1b[1~", {home}},
        {"st-256color", "Left", "\x1bOD", {left}},
        {"st-256color", "Ctrl-Left", "\x1b[1;5D", {ctrl_left}},
        {"st-256color", "Ctrl-End", "\x1b[1;5F", {ctrl_end}},
        {"st-256color", "keypad Left", "\x1bOt", {left}},
        {"st-256color", "keypad Up", "\x1bOx", {up}},
        {"st-256color", "keypad Down", "\x1bOr", {down}},
        {"st-256color", "keypad Right", "\x1bOv", {right}},
        {"st-256color", "keypad 5", "\x1bOu", {}},
        // urxvt, in both modes.
        {"rxvt-unicode-256color", "Home", "\x1b[7~", {home}},
        {"rxvt-unicode-256color", "End", "\x1b[8~", {end}},
        {"rxvt-unicode-256color", "Ctrl-Left", "\x1bOd", {ctrl_left}},
        {"rxvt-unicode-256color", "Ctrl-Right", "\x1bOc", {ctrl_right}},
        {"rxvt-unicode-256color", "Ctrl-End", "\x1b[8^", {ctrl_end}},
        {"rxvt-unicode-256color", "F1", "\x1b[11~", {f1}},
        {"rxvt-unicode-256color", "Right", "\x1bOC", {right}},
        {"rxvt-unicode-256color", "keypad Home", "\x1bOw", {home}},
        {"rxvt-unicode-256color", "keypad End", "\x1bOq", {end}},
        {"rxvt-unicode-256color", "keypad Insert", "\x1bOp", {insert}},
        {"rxvt-unicode-256color", "keypad Delete", "\x1bOn", {del}},
        {"rxvt-unicode-256color", "keypad Enter", "\x1bOM", {ch(13)}},
        {"rxvt-unicode-256color", "keypad +", "\x1bOk", {ch('+')}},
        // mlterm in application mode; its Alt-a with mode 1036.
        {"mlterm", "Home", "\x1bOH", {home}},
        {"mlterm", "End", "\x1bOF", {end}},
        {"mlterm", "keypad Home", "\x1bOw", {home}},
        {"mlterm", "keypad Delete", "\x1bOn", {del}},
        {"mlterm", "keypad /", "\x1bOo", {ch('/')}},
        {"mlterm",
         "Alt-a",
         "\x1b"
         "a",
         {ext(30)}},
        // kitty, alacritty, konsole, VTE: xterm's forms; konsole's modified F1 in SS3.
        {"xterm-kitty", "Home", "\x1bOH", {home}},
        {"xterm-kitty", "Ctrl-Right", "\x1b[1;5C", {ctrl_right}},
        {"xterm-kitty", "keypad Home", "\x1bOH", {home}},
        {"alacritty", "End", "\x1bOF", {end}},
        {"alacritty", "Delete", "\x1b[3~", {del}},
        {"alacritty", "F10", "\x1b[21~", {f10}},
        {"xterm-256color", "konsole Ctrl-F1", "\x1bO5P", {ext(94)}},
        {"xterm-256color", "konsole Alt-F1", "\x1bO3P", {ext(104)}},
        {"xterm-256color", "keypad Begin", "\x1bOE", {}},
        {"xterm-256color", "keypad Enter", "\x1bOM", {ch(13)}},
        {"xterm-256color", "keypad *", "\x1bOj", {ch('*')}},
        {"xterm-256color", "Insert", "\x1b[2~", {insert}},
        {"xterm-256color", "Ctrl-End", "\x1b[1;5F", {ctrl_end}},
        {"xterm-256color", "Backspace", "\x7f", {ch(8)}},
    };
    return table;
}

TEST(KeyDecoderTest, EveryTerminalsSequencesForTheEditorsKeys) {
    for (const Sent& c : sent_by_terminals()) {
        // With npos decode_all() makes its step longer than the input, so one push takes
        // everything; with 1 the same row passes through each of its unfinished states.
        for (const std::size_t read : {std::string::npos, std::size_t{1}}) {
            // Made inside the inner loop, so the second reading starts with nothing held from the
            // first.
            KeyDecoder decoder(c.term);
            EXPECT_EQ(describe(decode_all(decoder, c.bytes, read)), describe(c.keys))
                << c.key << " from TERM=" << c.term << (read == 1 ? " byte by byte" : "");
        }
    }
}

// A sequence that means one key in one terminal and another (or none) elsewhere goes by TERM.
TEST(KeyDecoderTest, OneTerminalsOwnSequencesStayItsOwn) {
    // The same bytes with two expected results, one for each TERM. An empty list means that this
    // terminal's reading drops the bytes.
    struct ByTerm {
        const char* what;
        std::string bytes;
        std::vector<RawKey> st, xterm;
    };
    // Mixing the two readings up would do harm both ways. ESC [ M a b c gives three keys under st
    // and none under xterm, so the wrong one would either type a mouse report into the line or
    // swallow letters the person typed.
    const ByTerm cases[] = {
        {"CSI P: st's Delete, F1 in xterm's encoding", "\x1b[P", {ext(83)}, {ext(59)}},
        {"CSI 4 h: st's Insert, nothing elsewhere", "\x1b[4h", {ext(82)}, {}},
        // A mouse report's three bytes are no keys; in st CSI M is a key and the rest typed.
        {"CSI M", "\x1b[Mabc", {ch('a'), ch('b'), ch('c')}, {}},
        // With NumLock on these terminals send digits; the application sequences come with it
        // off. xterm, with its numLock resource off, sends them for the digits.
        {"keypad 4", "\x1bOt", {ext(75)}, {ch('4')}},
        {"keypad 0", "\x1bOp", {ext(82)}, {ch('0')}},
        {"keypad .", "\x1bOn", {ext(83)}, {ch('.')}},
    };
    for (const ByTerm& c : cases) {
        // This decoder is still alive when the next one reads the same bytes, so sequences kept in
        // common between instances would show up below as a wrong key.
        KeyDecoder st("st-256color");
        EXPECT_EQ(describe(decode_all(st, c.bytes)), describe(c.st)) << c.what;
        KeyDecoder xterm("xterm-256color");
        EXPECT_EQ(describe(decode_all(xterm, c.bytes)), describe(c.xterm)) << c.what;
    }
}

// ESC O 5 may be the start of a modified key, as ESC O 5 P is Ctrl-F1, or Alt-O and then a typed
// 5. That is why undecided() is still true after the digit, while ESC [ 1 is held without being
// undecided.
TEST(KeyDecoderTest, AnSs3WithADigitAndNoFinalIsAltOAndTheDigit) {
    KeyDecoder decoder;
    std::vector<RawKey> keys;
    decoder.push(as_bytes("\x1bO5"), keys);
    EXPECT_TRUE(keys.empty());
    EXPECT_TRUE(decoder.undecided());
    // Ending the wait settles it as two keys in typed order, (0,24) for Alt-O and (53,0) for the
    // digit. Giving only the first would lose a character.
    decoder.force(keys);
    EXPECT_EQ(describe(keys), describe({ext(24), ch('5')}));
    // A control byte is no final for the sequence, so the two held keys come out ahead of its own
    // key, (1,0). The same decoder can be used again because force() left nothing in it.
    EXPECT_EQ(describe(decode_all(decoder, "\x1bO5\x01")), describe({ext(24), ch('5'), ch(1)}));
}

// Takes one ESC both ways: with the rest of the sequence in a later push it becomes part of a
// single key, and with force() it is Esc itself.
TEST(KeyDecoderTest, HoldsALoneEscUntilForced) {
    KeyDecoder decoder;
    std::vector<RawKey> keys;
    decoder.push(as_bytes("\x1b"), keys);
    EXPECT_TRUE(keys.empty());
    EXPECT_TRUE(decoder.holding());
    // The rest of the sequence in a later read still makes one key.
    decoder.push(as_bytes("[A"), keys);
    // If the ESC were still held here, a later force() would add an Esc that nobody typed.
    EXPECT_FALSE(decoder.holding());
    EXPECT_EQ(describe(keys), describe({ext(72)}));

    // push() and force() only append, so the Up key from the first half has to go before the
    // second half is compared.
    keys.clear();
    decoder.push(as_bytes("\x1b"), keys);
    decoder.force(keys);
    // After force() the decoder must be back at its start, or the next typed character would be
    // read as Alt with that character.
    EXPECT_FALSE(decoder.holding());
    EXPECT_EQ(describe(keys), describe({ch(27)}));
}

// Asks for no particular keys from these inputs, just that decoding ends, leaves nothing held and
// gives a bounded number of keys.
TEST(KeyDecoderTest, SurvivesHugeAndHostileInput) {
    // The last two inputs are runs of openers, where each byte cuts off what the one before began:
    // ESC after ESC, and a UTF-8 lead byte where a continuation byte was due.
    const std::vector<std::string> inputs = {
        std::string(100 * 1024, 'x'),
        std::string(70000, '\0'),
        "\x1b[" + std::string(5000, '1') + "~",
        "\x1b[" + std::string(5000, ';') + "A",
        "\x1b]" + std::string(5000, 'a'),
        "\x1bP" + std::string(5000, 'a'),
        std::string(3000, '\x1b'),
        std::string(5000, '\xc3'),
    };
    for (const std::string& input : inputs) {
        KeyDecoder decoder;
        const std::vector<RawKey> keys = decode_all(decoder, input);
        // decode_all() has already called force() if it was needed, so this shows that force()
        // clears any tail these inputs leave, such as an 0xC3 without its second byte.
        EXPECT_FALSE(decoder.holding());
        // The 3000 ESC bytes, for example, may give at most 6000 keys. A decoder that gave its
        // held bytes again on every push would soon go past that.
        EXPECT_LE(keys.size(), input.size() * 2);
    }
    KeyDecoder decoder;
    // The bound in the loop would also pass if keys were lost, so here the count is exact: 102,400
    // letters must give 102,400 keys.
    EXPECT_EQ(decode_all(decoder, std::string(100 * 1024, 'x')).size(), 100u * 1024);
    // After all that, an ordinary key still decodes.
    EXPECT_EQ(describe(decode_all(decoder, "\x1b[A")), describe({ext(72)}));
}

// The constructor's third argument is the table of an 8-bit character set, 128 code points for the
// bytes from 0x80 up. With it such a byte is a whole character and no longer part of a UTF-8
// sequence.
TEST(KeyDecoderTest, EightBitCharacterSetByItsTable) {
    // Entry i belongs to byte 0x80 + i. Latin-1 gives each byte the code point of the same number,
    // so the loop needs no list.
    std::array<char32_t, 128> latin1{};
    for (int i = 0; i < 128; ++i)
        latin1[i] = static_cast<char32_t>(0x80 + i);
    KeyDecoder decoder("xterm-256color", false, latin1);
    // 0xE9 is entry 105, since 0xE9 - 0x80 = 105, and holds U+00E9, e acute, which is byte 0x82 in
    // code page 437: "(130,0)". As UTF-8 the same byte would merely open a three-byte character
    // and give no key.
    EXPECT_EQ(describe(decode_all(decoder, "\xe9")), describe({ch(0x82)}));
    EXPECT_EQ(describe(decode_all(decoder, "a")), describe({ch('a')}));
    // The table's C1 controls are no keys and no CSI; Alt with a character beyond ASCII is none.
    EXPECT_EQ(describe(decode_all(decoder,
                                  "\x9b"
                                  "A")),
              describe({ch('A')}));
    EXPECT_EQ(describe(decode_all(decoder, "\x1b\xe9")), "");
    // The braces set every entry to 0, which has to count as no character. Taken as a real NUL, it
    // would come out as Ctrl-2, "(0,3)", for each such byte.
    std::array<char32_t, 128> none{};
    KeyDecoder unknown("xterm-256color", false, none);
    EXPECT_EQ(describe(decode_all(unknown, "\xe9")), "");
}

}  // namespace
}  // namespace zt::machine
