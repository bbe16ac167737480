/*
 * Turns error numbers into catalogue texts, prints the end reports and ends the program. The
 * catalogue is laid out at compile time as one block of bytes, which message_text searches from
 * the front. error_report and break_stop record the end reason before finish_program reads it for
 * the clean-up, the key wait and the exit status; low_level_failure bypasses that path and exits
 * by itself.
 */
#include "runtime/errors.hpp"

#include <array>
#include <chrono>
#include <cstddef>

#include "console/screen.hpp"
#include "machine/bios.hpp"
#include "machine/dos.hpp"
#include "runtime/lifecycle.hpp"

namespace zt {

namespace {

struct CatalogueEntry {
    std::uint16_t number;
    std::string_view text;
};

constexpr std::string_view catalogue_tag = "#<<FMSG>>";
constexpr std::uint16_t catalogue_end = 0xFFFF;
constexpr std::uint16_t unprintable_error = 0x10FF;

// Numbers must rise strictly, or the static_assert below stops the build. 10FFh must stay:
// message_text falls back to it and would search for ever without it.
constexpr CatalogueEntry catalogue_entries[] = {
    {0x1002, "Syntax error"},
    {0x1005, "Illegal function call"},
    {0x1006, "Overflow"},
    {0x1007, "Out of memory"},
    {0x1009, "Subscript out of range"},
    {0x100A, "Duplicate definition"},
    {0x100B, "Division by zero"},
    {0x100D, "Type mismatch"},
    {0x100E, "Out of string space"},
    {0x1010, "String formula too complex"},
    {0x1018, "Device timeout"},
    {0x1019, "Device fault"},
    {0x101B, "Out of paper"},
    {0x1028, "Variable required"},
    {0x1033, "Internal error"},
    {0x1034, "Bad file name or number"},
    {0x1035, "File not found"},
    {0x1036, "Bad file mode"},
    {0x1037, "File already open"},
    {0x1039, "Device I/O error"},
    {0x103A, "File already exists"},
    {0x103B, "Bad record length"},
    {0x103D, "Disk full"},
    {0x103E, "Input past end of file"},
    {0x103F, "Bad record number"},
    {0x1040, "Bad file name"},
    {0x1043, "Too many files"},
    {0x1044, "Device unavailable"},
    {0x1045, "Communication-buffer overflow"},
    {0x1046, "Permission denied"},
    {0x1047, "Disk not ready"},
    {0x1048, "Disk-media error"},
    {0x1049, "Advanced feature unavailable"},
    {0x104A, "Rename across disks"},
    {0x104B, "Path/File access error"},
    {0x104C, "Path not found"},
    {0x10FF, "Unprintable error"},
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

// Must count exactly what build_catalogue writes, the two-byte end mark included. "Overflow" takes
// 2 + 8 + 1 = 11 bytes.
constexpr std::size_t catalogue_size() {
    std::size_t size = catalogue_tag.size() + 2;
    for (const auto& entry : catalogue_entries)
        size += 2 + entry.text.size() + 1;
    return size;
}

// The lookup stops at the first match and at FFFFh, so an entry out of order or a zero byte
// inside a text would silently hide entries.
constexpr bool catalogue_well_formed() {
    // Starting from 0 also refuses an entry numbered 0. Equal numbers fail too, since the second
    // could never be found.
    std::uint32_t previous = 0;
    for (const auto& entry : catalogue_entries) {
        if (entry.number <= previous || entry.number == catalogue_end) return false;
        if (entry.text.find('\0') != std::string_view::npos) return false;
        previous = entry.number;
    }
    return true;
}
static_assert(catalogue_well_formed());

// An index past the array is an error in constant evaluation, so a catalogue_size that is too
// small fails to compile; one too large would leave zero bytes after the end mark.
constexpr auto build_catalogue() {
    std::array<std::uint8_t, catalogue_size()> bytes{};
    std::size_t at = 0;
    for (char c : catalogue_tag)
        bytes[at++] = static_cast<std::uint8_t>(c);
    for (const auto& entry : catalogue_entries) {
        bytes[at++] = static_cast<std::uint8_t>(entry.number & 0xFF);
        bytes[at++] = static_cast<std::uint8_t>(entry.number >> 8);
        for (char c : entry.text)
            bytes[at++] = static_cast<std::uint8_t>(c);
        bytes[at++] = 0;
    }
    bytes[at++] = catalogue_end & 0xFF;
    bytes[at++] = catalogue_end >> 8;
    return bytes;
}

constexpr auto catalogue_bytes = build_catalogue();

constexpr std::string_view module_name_field = "ZEPHYR  ";
constexpr std::uint16_t hit_any_key = 0x8007;
constexpr std::uint16_t text_in = 0x8008;
constexpr std::uint16_t text_module = 0x800B;
constexpr std::uint16_t text_at_address = 0x800C;
constexpr std::uint16_t low_level_prefix = 0x9AFF;

// About what a countdown of 200 x 1000 steps took on an early PC: long enough that keys
// still arriving from before the message are dropped rather than taken as the answer.
constexpr std::chrono::milliseconds closing_delay{250};

// Direct console output moves the display's cursor; the Screen takes it over after each byte,
// so that the end shows the cursor where the report left it (behind "*Break*").
void write_bytes(std::string_view bytes) {
    for (char c : bytes) {
        machine::direct_console_output(static_cast<std::uint8_t>(c));
        screen_sync_cursor();
    }
}

void write_line_end() {
    write_bytes("\r\n");
}

// Leading zeros are kept: 2Ah gives 002A.
void write_hex4(std::uint16_t value) {
    constexpr std::string_view digits = "0123456789ABCDEF";
    for (int shift = 12; shift >= 0; shift -= 4)
        write_bytes(digits.substr((value >> shift) & 0xF, 1));
}

}  // namespace

const std::span<const std::uint8_t> message_catalogue{catalogue_bytes};

// Directories are cut off, so files with the same base name share a segment. The line keeps its
// low 16 bits: 70000 would become 4464.
ErrorLocation location_of(const SourceLocation& site) {
    std::string_view file = site.file_name();
    if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) {
        file.remove_prefix(slash + 1);
    }
    // FNV-1a over the base name, folded to 16 bits: the same file gets the same segment in
    // every build, wherever the tree was checked out.
    std::uint32_t hash = 2166136261u;
    for (char c : file) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 16777619u;
    }
    return {static_cast<std::uint16_t>((hash >> 16) ^ (hash & 0xFFFF)),
            static_cast<std::uint16_t>(site.line())};
}

// RaisedError has no base class, so a handler for std::exception does not catch it. error_trap
// keeps the number and drops the location.
void raise_error(std::uint16_t number, ErrorLocation location) {
    throw RaisedError{number, location};
}

// 11 becomes 100Bh, "Division by zero". 1003h has no entry, so the walk reaches FFFFh and starts
// again for 10FFh; that second search finds its entry, which ends the outer loop. Zero becomes
// 1000h and takes the same fallback.
Text message_text(std::uint16_t number) {
    if ((number >> 8) == 0) number = static_cast<std::uint16_t>(0x1000 | number);
    for (;;) {
        std::size_t at = catalogue_tag.size();
        for (;;) {
            const auto entry =
                static_cast<std::uint16_t>(message_catalogue[at] | message_catalogue[at + 1] << 8);
            // Tested before the text scan, because no zero byte follows the end mark to stop it. A
            // request for FFFFh itself thus gets the fallback too.
            if (entry == catalogue_end) break;
            at += 2;
            std::size_t end = at;
            while (message_catalogue[end] != 0)
                ++end;
            if (entry == number) {
                return Text(reinterpret_cast<const char*>(&message_catalogue[at]), end - at);
            }
            at = end + 1;
        }
        number = unprintable_error;
    }
}

void write_error_report(std::uint16_t end_code, ErrorLocation location) {
    write_line_end();
    write_bytes(message_text(end_code));
    if (end_code < startup_failure_first) {
        write_bytes(message_text(text_in));
        write_bytes(message_text(text_module));
        write_bytes(module_name_field);
        write_bytes(message_text(text_at_address));
        write_hex4(location.segment);
        write_bytes(":");
        write_hex4(location.offset);
    }
    write_line_end();
}

// The reason is stored because finish_program takes no argument: a 0 left there would pass for a
// normal end, and codes from 9800h up make it skip the sound stop and the key wait.
void error_report(const RaisedError& error) {
    lifecycle.end_reason = error.number;
    write_error_report(error.number, error.location);
    finish_program();
}

// break_code is not 0, so finish_program still waits for a key unless standard input or output is
// redirected, yet exit_status gives 0 if no recording failed. No line end is written here;
// closing_key_wait begins with one.
void break_stop() {
    machine::flush_keys();
    lifecycle.end_reason = break_code;
    write_bytes(message_text(break_code));
    finish_program();
}

void closing_key_wait() {
    write_line_end();
    write_bytes(message_text(hit_any_key));
    machine::sleep_for(closing_delay);
    // Flushed after the delay, not before, so that keys arriving during it are discarded too.
    machine::flush_keys();
    // Any key at all ends the wait, Ctrl-C too: the raw key, not the keyboard's classification.
    (void)machine::read_key();
    write_line_end();
}

// Number 2 selects 9A02h and prints "run-time error R6002", then "- floating point not loaded" on
// the next line. A number without an entry prints "Unprintable error" behind the prefix.
void write_low_level_failure(std::uint8_t number) {
    write_bytes(message_text(low_level_prefix));
    write_bytes(message_text(static_cast<std::uint16_t>(0x9A00 | number)));
}

// Leaves lifecycle.end_reason alone, as the status is fixed. The report must be presented before
// the console is restored, the same order as in finish_program.
void low_level_failure(std::uint8_t number) {
    write_low_level_failure(number);
    machine::present();
    machine::console_restore();
    machine::exit_process(low_level_failure_status);
}

}  // namespace zt
