#include "machine/terminal/browser_terminal.hpp"

#include <emscripten/emscripten.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "machine/notices.hpp"
#include "machine/terminal/terminal.hpp"
#include "machine/threads.hpp"

namespace zt::machine {

ConsoleModes console_modes;

namespace {

// The host's hooks (web/host.js), which post to the page (web/page.js): it writes what it is
// given to xterm.js, and fills the key ring.
void write_to_page(const char* text, std::size_t count) {
    if (count == 0) return;
    // Freed on the host's thread once it has a copy to post to the page.
    auto* copy = static_cast<char*>(std::malloc(count));
    if (copy == nullptr) return;
    std::memcpy(copy, text, count);
    MAIN_THREAD_ASYNC_EM_ASM(
        {
            Module["ztWrite"](HEAPU8.slice($0, $0 + $1));
            _free($0);
        },
        copy, count);
}

void write_constant(const char* text) {
    write_to_page(text, std::strlen(text));
}

BrowserTerminal& page_terminal() {
    // Never destroyed: the page may still hold the ring's address while the program exits.
    static BrowserTerminal& terminal = *new BrowserTerminal;
    return terminal;
}

}  // namespace

long BrowserTerminal::read_until(std::span<std::uint8_t> buffer, Instant deadline) {
    while (true) {
        const std::uint32_t written = keys.written.load();
        const std::uint32_t taken = keys.taken.load();
        if (written != taken) {
            const std::uint32_t count =
                std::min<std::uint32_t>(written - taken, static_cast<std::uint32_t>(buffer.size()));
            for (std::uint32_t i = 0; i < count; ++i)
                buffer[i] = keys.bytes[(taken + i) % KeyRing::size_bytes];
            keys.taken.store(taken + count);
            return count;
        }
        double wait_ms = INFINITY;
        if (deadline != forever) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return 0;
            wait_ms = std::chrono::duration<double, std::milli>(left).count();
        }
        // Returns when the page moves `written` on (Atomics.notify, or the host's write where
        // the program has one thread), or at the deadline.
        wait_on_word(keys.written, written, wait_ms);
    }
}

void BrowserTerminal::write_all(std::string_view bytes) {
    write_to_page(bytes.data(), bytes.size());
}

const TerminalKind& console_kind() {
    return console_modes.kind != nullptr ? *console_modes.kind : terminal_kind(nullptr);
}

int open_console() {
    return -1;
}

bool install_console_ports() {
    BrowserTerminal& terminal = page_terminal();
    console = &terminal;
    standard_input = &terminal;
    standard_output = &terminal;
    MAIN_THREAD_ASYNC_EM_ASM({ Module["ztAttachKeys"](HEAPU8.buffer, $0); }, &terminal.keys);
    return true;
}

Terminal& plain_standard_output() {
    return page_terminal();
}

bool enter_raw_mode() {
    // xterm.js has no line discipline to switch off: only the kind's modes and the hidden cursor.
    write_constant(console_kind().set_modes);
    write_constant("\x1b[?25l");
    console_modes.changed = 1;
    return true;
}

// The page has no signals; the end comes only from the program itself.
void install_signal_handlers() {}

void restore_console() {
    if (console_modes.changed != 0) {
        console_modes.changed = 0;
        write_constant("\x1b[0m");
        write_constant(console_kind().cursor_default);
        write_constant(console_kind().reset_modes);
        write_constant("\x1b[?25h");
    }
    show_held_notices();
}

void end_by_signal(int signal) {
    if (console_modes.termination_hook != nullptr) console_modes.termination_hook(signal);
    restore_console();
    std::exit(128 + signal);
}

}  // namespace zt::machine
