#include "machine/dos.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "machine/bios.hpp"
#include "machine/sound/sound_device.hpp"
#include "machine/terminal/key_decoder.hpp"
#include "machine/terminal/renderer.hpp"
#include "machine/terminal/terminal.hpp"

namespace zt::machine {

Dos dos;

namespace {

constexpr std::uint8_t text_attribute = 0x07;

// Handle 1 when it is not the console: the first failure goes to the hook, and everything after
// it is dropped, the end's own writes included.
void write_handle_1(Terminal* output, std::string_view bytes) {
    if (dos.stdout_failed || output == nullptr) return;
    output->write_all(bytes);
    if (const int error = output->failure(); error != 0) {
        dos.stdout_failed = true;
        if (dos.handle_failure_hook != nullptr) dos.handle_failure_hook(1, error);
    }
}

void ring_bell() {
    present();
    // The one control byte that goes to the terminal as it is.
    if (console == nullptr) {
        write_handle_1(standard_output, "\x07");
        return;
    }
    console->write_all("\x07");
    if (console->failure() != 0) end_by_signal(SIGHUP);
}

// Rows 1-24 move up one row; row 25 stays, as it lies outside the text window.
void scroll_window() {
    for (int row = 1; row < text_rows - 1; ++row) {
        for (int col = 1; col <= text_columns; ++col)
            display.at(row, col) = display.at(row + 1, col);
    }
    for (int col = 1; col <= text_columns; ++col) {
        display.at(text_rows - 1, col) = Cell{0x20, text_attribute};
    }
}

void line_feed() {
    if (display.cursor_row >= text_rows - 1) {
        display.cursor_row = text_rows - 1;
        scroll_window();
    } else {
        ++display.cursor_row;
    }
}

// The display's teletype: what DOS does with bytes written to the console device.
void teletype(std::uint8_t byte) {
    switch (byte) {
        case 0x07:
            ring_bell();
            return;
        case 0x0D:
            display.cursor_col = 1;
            return;
        case 0x0A:
            line_feed();
            return;
        default:
            break;
    }
    if (display.cursor_col > text_columns) {
        display.cursor_col = 1;
        line_feed();
    }
    display.at(display.cursor_row, display.cursor_col) = Cell{byte, text_attribute};
    ++display.cursor_col;
}

}  // namespace

void open_standard_handles() {
    for (int handle = 0; handle <= 2; ++handle) {
        if (::fcntl(handle, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor, as the ones below are open: this handle.
        int fd = ::open("/dev/null", O_RDWR | O_NOCTTY);
        // Without /dev/null (a bare chroot) the handle is at least taken, by a descriptor that
        // can be neither read nor written: it then fails as a closed one did.
        if (fd < 0) fd = ::open("/", O_PATH);
        if (fd >= 0 && fd != handle) ::close(fd);
    }
}

void install_system_ports() {
    static SteadyClock steady_clock;
    clock = &steady_clock;

    std::setlocale(LC_CTYPE, "");
    const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    std::array<char32_t, 128> upper_half{};
    if (!utf8) {
        for (int byte = 0x80; byte <= 0xFF; ++byte) {
            const char narrow = static_cast<char>(byte);
            wchar_t wide = 0;
            std::mbstate_t state{};
            if (std::mbrtowc(&wide, &narrow, 1, &state) == 1) {
                upper_half[byte - 0x80] = static_cast<char32_t>(wide);
            }
        }
        bios.glyphs = std::make_shared<const GlyphTable>(locale_glyphs());
    }
    const char* term = std::getenv("TERM");
    bios.decoder = std::make_shared<KeyDecoder>(term != nullptr && *term != '\0' ? term : "xterm",
                                                utf8, upper_half);

    console_modes.kind = &terminal_kind(term);
    // Nothing may reach a display that cannot place the cursor; start-up refuses to run.
    if (!install_console_ports()) dos.console_refused = true;
    // Writes to a closed pipe fail with EPIPE instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
}

bool console_refused() {
    return dos.console_refused;
}

bool stdin_is_console() {
    if (!dos.stdin_console)
        dos.stdin_console = standard_input != nullptr && standard_input->is_tty();
    return *dos.stdin_console;
}

bool stdout_is_console() {
    if (!dos.stdout_console) {
        dos.stdout_console = standard_output != nullptr && standard_output->is_tty();
    }
    return *dos.stdout_console;
}

void type_first(std::string_view bytes) {
    if (stdin_is_console()) {
        type_keys_first(bytes);
        return;
    }
    dos.stdin_buffer.insert(dos.stdin_next, bytes);
}

bool read_stdin_byte(std::uint8_t& byte) {
    while (dos.stdin_next >= dos.stdin_buffer.size()) {
        if (dos.stdin_ended || standard_input == nullptr) return false;
        // Reading may wait on a slow writer: the screen must be up to date meanwhile.
        present();
        dos.stdin_buffer.resize(4096);
        const long count = standard_input->read_until(
            std::span(reinterpret_cast<std::uint8_t*>(dos.stdin_buffer.data()),
                      dos.stdin_buffer.size()),
            forever);
        dos.stdin_buffer.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
        dos.stdin_next = 0;
        if (count < 0) {
            dos.stdin_ended = true;
            const int error = standard_input->failure();
            if (error != 0 && dos.handle_failure_hook != nullptr) dos.handle_failure_hook(0, error);
        }
    }
    byte = static_cast<std::uint8_t>(dos.stdin_buffer[dos.stdin_next++]);
    return true;
}

void write_stdout(std::string_view bytes) {
    if (stdout_is_console()) {
        for (const char c : bytes)
            teletype(static_cast<std::uint8_t>(c));
        return;
    }
    write_handle_1(standard_output, bytes);
}

void direct_console_output(std::uint8_t byte) {
    if (stdout_is_console()) {
        teletype(byte);
        return;
    }
    const char c = static_cast<char>(byte);
    write_handle_1(standard_output, std::string_view(&c, 1));
}

void write_stdout_plain(std::string_view bytes) {
    // Before install_system_ports, so SIGPIPE still has its default action: a closed pipe must
    // give EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    write_handle_1(&plain_standard_output(), bytes);
}

void set_handle_failure_hook(void (*hook)(int handle, int error)) {
    dos.handle_failure_hook = hook;
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void sleep_for(std::chrono::milliseconds time) {
    present();
    if (clock == nullptr) return;
    clock->sleep_until(clock->now() + time);
}

void console_setup() {
    // A stopped job falls silent and sounds again when it goes on, as the timer's gate would
    // be shut and opened around a suspended program.
    console_modes.stop_hook = sound_pause;
    install_signal_handlers();
    if (enter_raw_mode()) bios.shown_valid = false;
}

void set_termination_hook(void (*hook)(int signal)) {
    console_modes.termination_hook = hook;
}

void console_restore() {
    restore_console();
}

void exit_process(int status) {
    present();
    console_restore();
    std::fflush(nullptr);
    std::exit(status);
}

}  // namespace zt::machine
