// Arbitrary key sequences through the line editor, on the display and a console that checks
// what reaches it. The input gives where the line starts (the prompt's length) and then keys (a
// byte; 0 and a scan code for an extended key) in bursts: each time the editor waits for a key,
// the next burst arrives at once, so keys typed ahead and keys typed one by one both occur, and
// a burst may be one key many times over. Enter ends a line and the next one starts below it;
// Ctrl-C, which would end the process, is left out; a last Enter ends the input.
//
// Invariants, each time the editor waits and after each line: the line at most 255 bytes, the
// cursor inside it, at most 16 characters waiting to be put; the screen cursor and the display
// inside their 80x25 cells, every cell in attribute 07h; the typed line on the display where
// it began; nothing but whole control sequences, printable characters and the bell's lone
// BEL sent to the terminal.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/line_editor.hpp"
#include "console/screen.hpp"
#include "machine/bios.hpp"
#include "machine/dos.hpp"
#include "machine/ports.hpp"
#include "machine/terminal/key_decoder.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace zt {
namespace {

using machine::RawKey;

class StepClock final : public machine::Clock {
  public:
    machine::Instant now() override { return now_; }
    void sleep_until(machine::Instant deadline) override {
        fuzz_check(deadline != machine::forever, "no sleep forever", "");
        if (deadline > now_) now_ = deadline;
    }

  private:
    machine::Instant now_ = machine::Instant{} + std::chrono::hours(1);
};

// True when `bytes` holds only printable UTF-8 and ECMA-48 control sequences (ESC [ ...).
bool only_sequences_and_glyphs(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (byte == 0x1B) {
            if (at + 1 >= bytes.size() || bytes[at + 1] != '[') return false;
            at += 2;
            while (at < bytes.size() && bytes[at] >= 0x30 && bytes[at] <= 0x3F)
                ++at;
            while (at < bytes.size() && bytes[at] >= 0x20 && bytes[at] <= 0x2F)
                ++at;
            if (at >= bytes.size() || bytes[at] < 0x40 || bytes[at] > 0x7E) return false;
            ++at;
            continue;
        }
        if (byte < 0x20 || byte == 0x7F) return false;
        if (byte < 0x80) {
            ++at;
            continue;
        }
        // A UTF-8 character of 2 to 4 bytes that is not a C1 control (U+0080..U+009F).
        const int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
        if (length == 0 || at + length > bytes.size()) return false;
        for (int k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(bytes[at + k]) & 0xC0) != 0x80) return false;
        }
        if (byte == 0xC2 && static_cast<unsigned char>(bytes[at + 1]) < 0xA0) return false;
        at += length;
    }
    return true;
}

void check_state(std::string_view context) {
    fuzz_check(line_editor.line.size() <= 255, "the line at most 255 bytes", context);
    fuzz_check(
        line_editor.cursor >= 0 && line_editor.cursor <= static_cast<int>(line_editor.line.size()),
        "the cursor inside the line", context);
    fuzz_check(line_editor.typeahead_group.size() <= 16, "at most 16 characters waiting", context);
    fuzz_check(screen.cursor_row >= 1 && screen.cursor_row <= machine::text_rows &&
                   screen.cursor_col >= 1 && screen.cursor_col <= machine::text_columns + 1,
               "the screen cursor inside the screen", context);
    fuzz_check(machine::display.cursor_row >= 1 &&
                   machine::display.cursor_row <= machine::text_rows &&
                   machine::display.cursor_col >= 1 &&
                   machine::display.cursor_col <= machine::text_columns + 1,
               "the display's cursor inside its cells (a full row's shown at column 80)", context);
    for (const machine::Cell& cell : machine::display.cells) {
        fuzz_check(cell.attribute == 0x07, "every cell in attribute 07h", context);
    }
}

// The console: hands over the next burst of keys whenever the editor waits for one, and
// checks everything written to it.
class KeyFeeder final : public machine::Terminal {
  public:
    std::vector<std::vector<RawKey>> bursts;
    std::size_t next = 0;
    std::string keys_shown;  // the keys given so far, for the report of a finding

    long read_until(std::span<std::uint8_t>, machine::Instant deadline) override {
        // A look for keys typed ahead: whatever has come is already in the key buffer.
        if (deadline != machine::forever) return 0;
        check_state(keys_shown);
        fuzz_check(next < bursts.size(), "the editor waits only while keys are to come",
                   keys_shown);
        for (const RawKey& key : bursts[next]) {
            machine::bios.keys.push_back(key);
            keys_shown += key.character != 0 ? std::string(1, static_cast<char>(key.character))
                                             : std::string{'\0', static_cast<char>(key.scan)};
        }
        ++next;
        return 0;
    }
    void write_all(std::string_view bytes) override {
        fuzz_check(bytes == "\x07" || only_sequences_and_glyphs(bytes),
                   "only control sequences, glyphs and the bell reach the terminal",
                   std::string(bytes) + " after keys " + keys_shown);
    }
    machine::TerminalSize size() override { return {}; }
    bool is_tty() override { return true; }
};

}  // namespace
}  // namespace zt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zt;
    FuzzedDataProvider input(data, size);
    const int prompt_length = input.ConsumeIntegralInRange(0, 79);

    KeyFeeder console;
    std::size_t lines = 1;
    while (input.remaining_bytes() > 0) {
        std::vector<RawKey> burst;
        // A repeated key fills a line in few input bytes: full lines need no luck.
        const bool repeated = input.ConsumeBool();
        const int count = input.ConsumeIntegralInRange(1, 24);
        for (int k = 0; k < count && input.remaining_bytes() > 0; ++k) {
            RawKey key{input.ConsumeIntegral<std::uint8_t>(), 0};
            if (key.character == 0) key.scan = input.ConsumeIntegral<std::uint8_t>();
            if (key.character == 3 || (key.character == 0 && key.scan == 0)) continue;
            const int times = repeated ? 12 * count : 1;
            if (key.character == 13) lines += static_cast<std::size_t>(times);
            burst.insert(burst.end(), static_cast<std::size_t>(times), key);
            if (repeated) break;
        }
        console.bursts.push_back(burst);
    }
    console.bursts.push_back({RawKey{13, 0}});

    StepClock clock;
    machine::display = machine::Display{};
    machine::bios = machine::Bios{};
    // The keys never pass through it, and loading its terminfo entry would cost more than the
    // whole run of the editor.
    static const auto decoder = std::make_shared<machine::KeyDecoder>();
    machine::bios.decoder = decoder;
    machine::dos = machine::Dos{};
    machine::dos.stdin_console = true;
    machine::dos.stdout_console = true;
    screen = Screen{};
    line_editor = LineEditor{};
    machine::clock = &clock;
    machine::console = &console;
    machine::standard_input = &console;
    machine::standard_output = &console;

    clear_screen();
    print_text(Text(static_cast<std::size_t>(prompt_length), '?'));
    for (std::size_t line = 0; line < lines; ++line) {
        const int start_row = screen.cursor_row;
        const int start_col = screen.cursor_col;
        const Text typed = edit_line();
        check_state(console.keys_shown);
        fuzz_check(typed.size() <= 255, "a line of at most 255 bytes", typed);
        // A line that cannot have reached the last row of the window was never scrolled.
        if (start_col <= machine::text_columns && start_row + 3 < screen.window_bottom) {
            Text shown;
            for (int at = 0; at < static_cast<int>(typed.size()); ++at) {
                const int offset = start_col - 1 + at;
                shown += static_cast<char>(
                    machine::display.at(start_row + offset / 80, 1 + offset % 80).character);
            }
            fuzz_check(shown == typed, "the typed line on the display where it began",
                       typed + " / " + shown);
        }
        new_line();
    }
    fuzz_check(console.next == console.bursts.size(), "every key read", console.keys_shown);
    machine::console = machine::standard_input = machine::standard_output = nullptr;
    machine::clock = nullptr;
    return 0;
}
