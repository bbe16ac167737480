#include "runtime/errors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tests/unit/runtime/runtime_fixture.hpp"

namespace zt {
namespace {

// The numbers the catalogue holds, by class: the run-time errors (10h), the pieces of the
// reports and of line input (80h), the internal errors and a piece (90h, 94h), the start-up
// failures (98h) and the low-level ones (9Ah). Their texts are checked where they reach the
// user: in the reports below, the line editor's retry, the break and the closing key wait.
const std::set<std::uint16_t> catalogue_numbers = {
    0x1002, 0x1005, 0x1006, 0x1007, 0x1009, 0x100A, 0x100B, 0x100D, 0x100E, 0x1010, 0x1018,
    0x1019, 0x101B, 0x1028, 0x1033, 0x1034, 0x1035, 0x1036, 0x1037, 0x1039, 0x103A, 0x103B,
    0x103D, 0x103E, 0x103F, 0x1040, 0x1043, 0x1044, 0x1045, 0x1046, 0x1047, 0x1048, 0x1049,
    0x104A, 0x104B, 0x104C, 0x10FF, 0x8000, 0x8001, 0x8006, 0x8007, 0x8008, 0x8009, 0x800A,
    0x800B, 0x800C, 0x800D, 0x9000, 0x9005, 0x9007, 0x9400, 0x9800, 0x9801, 0x9802, 0x9803,
    0x9804, 0x9A00, 0x9A02, 0x9A03, 0x9A08, 0x9A09, 0x9A0C, 0x9A0D, 0x9A0E, 0x9A0F, 0x9AFF};

struct StoredEntry {
    std::uint16_t number;
    std::string text;
};

// Walks the stored bytes as the lookup does, independently of it: the tag, then entries of a
// number (low byte first), a text and a zero byte, ascending, ended by FFFFh and nothing after.
std::vector<StoredEntry> stored_entries() {
    const std::string tag = "#<<FMSG>>";
    std::vector<StoredEntry> entries;
    EXPECT_GT(message_catalogue.size(), tag.size() + 2);
    EXPECT_EQ(std::string(message_catalogue.begin(), message_catalogue.begin() + tag.size()), tag);
    std::size_t at = tag.size();
    for (;;) {
        if (at + 1 >= message_catalogue.size()) {
            ADD_FAILURE() << "no end marker";
            return entries;
        }
        const auto number =
            static_cast<std::uint16_t>(message_catalogue[at] | message_catalogue[at + 1] << 8);
        at += 2;
        if (number == 0xFFFF) break;
        std::size_t end = at;
        while (end < message_catalogue.size() && message_catalogue[end] != 0)
            ++end;
        if (end == message_catalogue.size()) {
            ADD_FAILURE() << "entry " << std::hex << number << " has no zero byte";
            return entries;
        }
        if (!entries.empty()) {
            EXPECT_GT(number, entries.back().number);
        }
        entries.push_back(
            {number, std::string(message_catalogue.begin() + at, message_catalogue.begin() + end)});
        at = end + 1;
    }
    EXPECT_EQ(at, message_catalogue.size()) << "bytes after the end marker";
    return entries;
}

TEST(MessageCatalogue, EveryStoredEntryIsFoundByItsNumber) {
    std::set<std::uint16_t> seen;
    for (const StoredEntry& entry : stored_entries()) {
        seen.insert(entry.number);
        EXPECT_FALSE(entry.text.empty()) << std::hex << entry.number;
        EXPECT_EQ(message_text(entry.number), entry.text) << std::hex << entry.number;
        // A number with a zero high byte is looked up in class 10h.
        if ((entry.number >> 8) == 0x10) {
            EXPECT_EQ(message_text(entry.number & 0xFF), entry.text) << std::hex << entry.number;
        }
    }
    EXPECT_EQ(seen, catalogue_numbers);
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

// Every message an end code can carry reaches the screen, in its report's form: a run-time
// error (its number alone, 1..255) or an internal one with the location, a start-up failure
// alone; on the console on the row below the cursor's, on a redirected output as bytes.
struct Report {
    std::uint16_t end_code;
    std::string text;  // the report's row
};

// The report of every stored message that an end code carries, at 1A2B:00C4.
std::vector<Report> every_report() {
    const std::string suffix = " in module ZEPHYR   at address 1A2B:00C4";
    std::vector<Report> reports;
    for (const StoredEntry& entry : stored_entries()) {
        const std::uint16_t kind = entry.number >> 8;
        if (kind == 0x10) {
            reports.push_back(
                {static_cast<std::uint16_t>(entry.number & 0xFF), entry.text + suffix});
        } else if (kind == 0x90) {
            reports.push_back({entry.number, entry.text + suffix});
        } else if (kind == 0x98) {
            reports.push_back({entry.number, entry.text});
        }
    }
    EXPECT_EQ(reports.size(), 37u + 3u + 5u);
    return reports;
}

// On the console through the display, the Screen's cursor following: the row below an empty
// one, the cursor at the start of the next; on the window's last row, the window scrolls
// (row 25 below it stays) and the report stands on row 23.
TEST_F(ReportTest, EveryMessageOfAnEndCodeReachesTheScreenInItsReport) {
    struct Place {
        int cursor_row;
        int cursor_col;
        int blank_row;   // the line end's row, left empty
        int report_row;  // the report's
    };
    const Place places[] = {{3, 1, 3, 4}, {24, 5, 24, 23}};
    for (const Report& report : every_report()) {
        for (const Place& place : places) {
            SCOPED_TRACE(testing::Message() << std::hex << report.end_code << std::dec << " at row "
                                            << place.cursor_row);
            SetUp();
            machine::display.cursor_row = place.cursor_row;
            machine::display.cursor_col = place.cursor_col;
            machine::display.at(24, 1).character = 'x';
            machine::display.at(25, 1).character = 'z';
            write_error_report(report.end_code, {0x1A2B, 0x00C4});
            EXPECT_EQ(row_text(place.report_row), report.text);
            EXPECT_EQ(row_text(place.blank_row), "");
            EXPECT_EQ(row_text(place.cursor_row == 24 ? 22 : 24), "x") << "what stood on row 24";
            EXPECT_EQ(row_text(25), "z");
            EXPECT_EQ(machine::display.cursor_row, place.report_row + 1);
            EXPECT_EQ(machine::display.cursor_col, 1);
            EXPECT_EQ(screen.cursor_row, place.report_row + 1) << "the Screen's cursor follows";
            EXPECT_EQ(screen.cursor_col, 1);
            EXPECT_EQ(output.output(), "") << "on the console the report goes through the display";
        }
    }
}

TEST_F(ReportTest, EveryMessageOfAnEndCodeReachesARedirectedOutputInItsReport) {
    redirect();
    for (const Report& report : every_report()) {
        write_error_report(report.end_code, {0x1A2B, 0x00C4});
        EXPECT_EQ(output.take_output(), "\r\n" + report.text + "\r\n")
            << std::hex << report.end_code;
    }
}

// And every low-level failure's code and description, after its prefix.
TEST_F(ReportTest, EveryLowLevelFailureReachesTheScreen) {
    redirect();
    int failures = 0;
    for (const StoredEntry& entry : stored_entries()) {
        if ((entry.number >> 8) != 0x9A || entry.number == 0x9AFF) continue;
        write_low_level_failure(static_cast<std::uint8_t>(entry.number & 0xFF));
        EXPECT_EQ(output.take_output(), "\r\nrun-time error " + entry.text)
            << std::hex << entry.number;
        ++failures;
    }
    EXPECT_EQ(failures, 9);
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
