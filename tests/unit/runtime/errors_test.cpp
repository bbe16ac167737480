/*
 * Checks the message catalogue, the raising and trapping of errors, the locations reports carry,
 * and the bytes or screen rows those reports produce. One table of numbers and texts serves the
 * lookup tests and a separate walk over the stored bytes, so lookup and storage are held to the
 * same list. The report tests write either to a redirected output, compared byte for byte, or to
 * the display, where text rows and both cursors are compared. The last test feeds timed keys to
 * the closing wait and checks which one ends it.
 */
#include "runtime/errors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "tests/unit/runtime/runtime_fixture.hpp"

namespace zt {
namespace {

struct CatalogueCase {
    // Numbers up to 0xFF are written here without a class; the catalogue stores them under class
    // 10h, so 62 is stored as 0x103E. Larger numbers are written exactly as stored.
    std::uint16_t number;
    const char* text;
};

// Every entry the catalogue holds, by the number a caller passes.
const CatalogueCase catalogue_cases[] = {
    {2, "Syntax error"},
    {5, "Illegal function call"},
    {6, "Overflow"},
    {7, "Out of memory"},
    {9, "Subscript out of range"},
    {10, "Duplicate definition"},
    {11, "Division by zero"},
    {13, "Type mismatch"},
    {14, "Out of string space"},
    {16, "String formula too complex"},
    {24, "Device timeout"},
    {25, "Device fault"},
    {27, "Out of paper"},
    {40, "Variable required"},
    {51, "Internal error"},
    {52, "Bad file name or number"},
    {53, "File not found"},
    {54, "Bad file mode"},
    {55, "File already open"},
    {57, "Device I/O error"},
    {58, "File already exists"},
    {59, "Bad record length"},
    {61, "Disk full"},
    {62, "Input past end of file"},
    {63, "Bad record number"},
    {64, "Bad file name"},
    {67, "Too many files"},
    {68, "Device unavailable"},
    {69, "Communication-buffer overflow"},
    {70, "Permission denied"},
    {71, "Disk not ready"},
    {72, "Disk-media error"},
    {73, "Advanced feature unavailable"},
    {74, "Rename across disks"},
    {75, "Path/File access error"},
    {76, "Path not found"},
    {255, "Unprintable error"},
    {0x8000, "Redo from start"},
    {0x8001, "Bytes free\r"},
    {0x8006, "Random-number seed (-32768 to 32767)"},
    {0x8007, "Hit any key to return to system"},
    {0x8008, " in "},
    {0x8009, " of "},
    {0x800A, "line "},
    {0x800B, "module "},
    {0x800C, " at address "},
    {0x800D, "*Break*"},
    {0x9000, "String space corrupt"},
    {0x9005, "Error in EXE file"},
    {0x9007, "Out of stack space"},
    {0x9400, "No line number in "},
    {0x9800, "Requires DOS 2.10 or later"},
    {0x9801, "Error during run-time initialization"},
    {0x9802, "Out of memory"},
    {0x9803, "DOS memory-arena error"},
    {0x9804, "Far heap corrupt"},
    {0x9A00, "R6000\r\n- stack overflow\r\n"},
    {0x9A02, "R6002\r\n- floating point not loaded\r\n"},
    {0x9A03, "R6003\r\n- integer divide by 0\r\n"},
    {0x9A08, "R6008\r\n- not enough space for arguments\r\n"},
    {0x9A09, "R6009\r\n- not enough space for environment\r\n"},
    {0x9A0C, "R6012\r\n- illegal near pointer use\r\n"},
    {0x9A0D, "R6013\r\n- illegal far pointer use\r\n"},
    {0x9A0E, "R6014\r\n- control-BREAK encountered\r\n"},
    {0x9A0F, "R6015\r\n- unexpected interrupt\r\n"},
    {0x9AFF, "\r\nrun-time error "},
};

TEST(MessageCatalogue, EveryEntryHasItsText) {
    for (const auto& entry : catalogue_cases) {
        EXPECT_EQ(message_text(entry.number), entry.text) << std::hex << entry.number;
    }
}

TEST(MessageCatalogue, ZeroHighByteIsClass10h) {
    for (const auto& entry : catalogue_cases) {
        // Larger numbers already carry a class in their high byte, and OR-ing 0x1000 into it would
        // name a different entry or leave it unchanged.
        if (entry.number > 0xFF) continue;
        EXPECT_EQ(message_text(static_cast<std::uint16_t>(0x1000 | entry.number)), entry.text);
    }
}

TEST(MessageCatalogue, NumbersWithoutAnEntryAreUnprintable) {
    // Gaps in every class, the neighbours of real entries, the class numbers themselves, and
    // the end marker, which must never be taken for an entry.
    const std::uint16_t missing[] = {0,      1,      3,      8,      12,     56,     77,
                                     254,    0x1000, 0x1001, 0x1100, 0x10FE, 0x7FFF, 0x8002,
                                     0x800E, 0x80FF, 0x9001, 0x9008, 0x9401, 0x9805, 0x9A01,
                                     0x9A10, 0x9AFE, 0x9B00, 0xFFFE, 0xFFFF};
    // Some gaps appear in both forms, such as 1 with 0x1001 and 254 with 0x10FE, because a zero
    // high byte is looked up as class 10h.
    for (std::uint16_t number : missing) {
        EXPECT_EQ(message_text(number), "Unprintable error") << std::hex << number;
    }
}

// Walks the stored bytes as the lookup does, independently of it.
TEST(MessageCatalogue, StoredAsTaggedAscendingEntriesEndedByFFFFh) {
    const std::string tag = "#<<FMSG>>";
    // Must come before the tag comparison, which forms an iterator tag.size() bytes in. The 2 is
    // the room the end marker takes.
    ASSERT_GT(message_catalogue.size(), tag.size() + 2);
    EXPECT_EQ(std::string(message_catalogue.begin(), message_catalogue.begin() + tag.size()), tag);
    std::size_t at = tag.size();
    // Starting at 0 with a strict comparison rejects a stored number 0 as well as duplicates and
    // entries out of order.
    std::uint32_t previous = 0;
    std::set<std::uint16_t> seen;
    for (;;) {
        ASSERT_LT(at + 1, message_catalogue.size());
        // Numbers are stored low byte first: the bytes 3E 10 give 0x103E, which is entry 62.
        const auto number =
            static_cast<std::uint16_t>(message_catalogue[at] | message_catalogue[at + 1] << 8);
        at += 2;
        // Leaves before the marker can enter the set of seen numbers, with the position already
        // past its two bytes for the size check after the loop.
        if (number == 0xFFFF) break;
        EXPECT_GT(number, previous);
        previous = number;
        std::size_t end = at;
        // The text runs up to a zero byte. The bound stops the scan at the end of the catalogue,
        // so an unterminated text fails the assertion below instead of being read past.
        while (end < message_catalogue.size() && message_catalogue[end] != 0)
            ++end;
        ASSERT_LT(end, message_catalogue.size()) << "entry " << std::hex << number;
        EXPECT_EQ(message_text(number),
                  std::string(message_catalogue.begin() + at, message_catalogue.begin() + end));
        seen.insert(number);
        at = end + 1;
    }
    EXPECT_EQ(at, message_catalogue.size()) << "bytes after the end marker";
    // Brings the table to the stored form, 62 becoming 0x103E. Comparing whole sets then catches
    // an entry missing from the catalogue as well as one missing from the table.
    std::set<std::uint16_t> expected;
    for (const auto& entry : catalogue_cases) {
        expected.insert(entry.number > 0xFF ? entry.number
                                            : static_cast<std::uint16_t>(0x1000 | entry.number));
    }
    EXPECT_EQ(seen, expected);
}

TEST(ErrorTrap, CatchesTheRaisedNumberAndLeavesTheRestUndone) {
    bool after_raise = false;
    const auto caught = error_trap([&] {
        raise_error(6);
        // Reached only if raise_error returned to its caller, which the check on the flag rules
        // out.
        after_raise = true;
    });
    EXPECT_EQ(caught, std::optional<std::uint16_t>(6));
    EXPECT_FALSE(after_raise);
    // A body that finishes without raising gives an empty result, distinct from any error number.
    EXPECT_EQ(error_trap([] {}), std::nullopt);
}

TEST(ErrorLocation, NamesTheFileAndTheLineOfTheCall) {
    // These two declarations must stay on adjacent lines: the check below expects the second
    // offset to be exactly one more than the first.
    const auto here = zt::SourceLocation::current();
    const auto there = zt::SourceLocation::current();
    const ErrorLocation a = location_of(here);
    const ErrorLocation b = location_of(there);
    EXPECT_EQ(a.offset, here.line());
    EXPECT_EQ(b.offset, a.offset + 1);
    EXPECT_EQ(a.segment, b.segment);

    // The segment depends on the base name alone, so it is the same in every checkout.
    std::uint32_t hash = 2166136261u;
    // This is the 32-bit FNV-1a hash: XOR the byte in, then multiply, wrapping modulo 2^32. The
    // literal must equal this file's base name, so renaming the file means changing it too.
    for (char c : std::string("errors_test.cpp")) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 16777619u;
    }
    // Folds the hash to 16 bits by XOR-ing its halves; a hash of 0x12345678 would give 0x1234 ^
    // 0x5678 = 0x444C.
    EXPECT_EQ(a.segment, static_cast<std::uint16_t>((hash >> 16) ^ (hash & 0xFFFF)));
}

struct ReportCase {
    std::uint16_t end_code;
    ErrorLocation location;
    const char* bytes;
};

using ReportTest = RuntimeTest;

// Segment and offset appear as four upper-case hex digits with leading zeros, so 0x0ef0 prints as
// 0EF0. An unknown number still gets a location at 0x93FF but none at 0x9900, so leaving it out
// depends on the number's range and not on whether an entry exists.
TEST_F(ReportTest, ReportBytesOnARedirectedOutput) {
    const ReportCase cases[] = {
        {62,
         {0x1A2B, 0x00C4},
         "\r\nInput past end of file in module ZEPHYR   at address 1A2B:00C4\r\n"},
        {1, {0xFFFF, 0x0000}, "\r\nUnprintable error in module ZEPHYR   at address FFFF:0000\r\n"},
        {7, {0x0000, 0x0000}, "\r\nOut of memory in module ZEPHYR   at address 0000:0000\r\n"},
        {0x9000,
         {0xabcd, 0x0ef0},
         "\r\nString space corrupt in module ZEPHYR   at address ABCD:0EF0\r\n"},
        {0x93FF,
         {0x0001, 0x0010},
         "\r\nUnprintable error in module ZEPHYR   at address 0001:0010\r\n"},
        // Start-up failures: the message alone, whatever the location.
        {0x9800, {0x1234, 0x5678}, "\r\nRequires DOS 2.10 or later\r\n"},
        {0x9801, {}, "\r\nError during run-time initialization\r\n"},
        {0x9900, {}, "\r\nUnprintable error\r\n"},
    };
    redirect();
    for (const auto& c : cases) {
        write_error_report(c.end_code, c.location);
        // Taking the output also empties it, so each case is compared with its own bytes alone.
        EXPECT_EQ(output.take_output(), c.bytes) << std::hex << c.end_code;
    }
    EXPECT_EQ(row_text(1), "") << "a redirected report must not reach the display";
}

TEST_F(ReportTest, ReportFillsOneRowBelowAnEmptyOneOnTheConsole) {
    machine::display.cursor_row = 3;
    machine::display.cursor_col = 1;
    // The report's leading line break moves from row 3 to row 4, the text goes there, and the
    // closing line break leaves both cursors at the start of row 5.
    write_error_report(62, {0x0BAD, 0xF00D});
    EXPECT_EQ(row_text(3), "");
    EXPECT_EQ(row_text(4), "Input past end of file in module ZEPHYR   at address 0BAD:F00D");
    EXPECT_EQ(machine::display.cursor_row, 5);
    EXPECT_EQ(machine::display.cursor_col, 1);
    EXPECT_EQ(screen.cursor_row, 5) << "the Screen's cursor must follow the report";
    EXPECT_EQ(screen.cursor_col, 1);
    EXPECT_EQ(output.output(), "") << "on the console the report goes through the display";
}

TEST_F(ReportTest, ReportOnTheLastRowOfTheWindowScrollsIt) {
    machine::display.cursor_row = 24;
    machine::display.cursor_col = 5;
    machine::display.at(24, 1).character = 'x';
    machine::display.at(25, 1).character = 'z';
    // Two scrolls happen. The leading line break on row 24 lifts the x to row 23, and the text
    // lands on row 24; the closing line break lifts them to rows 22 and 23 and leaves row 24
    // blank. Row 25 lies outside the scrolling window, so its z stays put.
    write_error_report(5, {0x0001, 0x0002});
    EXPECT_EQ(row_text(22), "x");
    EXPECT_EQ(row_text(23), "Illegal function call in module ZEPHYR   at address 0001:0002");
    EXPECT_EQ(row_text(24), "");
    EXPECT_EQ(row_text(25), "z");
    EXPECT_EQ(machine::display.cursor_row, 24);
    EXPECT_EQ(machine::display.cursor_col, 1);
    EXPECT_EQ(screen.cursor_row, 24);
    EXPECT_EQ(screen.cursor_col, 1);
}

TEST_F(ReportTest, LowLevelFailureBytes) {
    redirect();
    // The output joins two catalogue texts: entry 0x9AFF as the prefix, then the entry at 0x9A00
    // plus the code, so 3 selects 0x9A03.
    write_low_level_failure(0);
    EXPECT_EQ(output.take_output(), "\r\nrun-time error R6000\r\n- stack overflow\r\n");
    write_low_level_failure(3);
    EXPECT_EQ(output.take_output(), "\r\nrun-time error R6003\r\n- integer divide by 0\r\n");
}

using ClosingKeyWaitTest = RuntimeTest;

// Keys typed before the message and during its delay are dropped; only a later key ends the
// wait, and it is not shown.
TEST_F(ClosingKeyWaitTest, OnlyAKeyAfterTheDelayEndsTheWait) {
    // Covers a plain character, Ctrl+C and the three-byte sequence of the up arrow, which has to
    // count as one key and leave no bytes behind as further keys.
    for (const char* last_key : {"z", "\x03", "\x1b[A"}) {
        // Run again for each key so that the display, the clock and the typed input start afresh;
        // the framework itself calls it only once per test.
        SetUp();
        machine::display.cursor_row = 10;
        const machine::Instant start = clock.now();
        // These two are ready before the message appears, while the c arrives 100 ms in, within
        // the delay. Ending on any of them would leave the clock short of the five-second key.
        terminal.add_input("ab");
        terminal.add_input_at(start + std::chrono::milliseconds(100), "c");
        const machine::Instant key_time = start + std::chrono::seconds(5);
        terminal.add_input_at(key_time, last_key);
        closing_key_wait();
        EXPECT_GE(clock.now(), key_time) << "the wait ended on a key typed too early";
        // The key that ended the wait must be consumed too, not left in the buffer for a later
        // read.
        EXPECT_TRUE(machine::bios.keys.empty());
        EXPECT_EQ(row_text(10), "");
        EXPECT_EQ(row_text(11), "Hit any key to return to system");
        EXPECT_EQ(row_text(12), "");
        EXPECT_EQ(machine::display.cursor_row, 12);
        EXPECT_EQ(machine::display.cursor_col, 1);
        EXPECT_EQ(screen.cursor_row, 12);
        EXPECT_NE(terminal.output().find("Hit any key to return to system"), std::string::npos)
            << "the message must be on the terminal before the wait";
    }
}

}  // namespace
}  // namespace zt
