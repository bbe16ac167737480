#pragma once
// What DOS gave the program: console tests, handle reads and writes, direct console output,
// the environment, and the terminal's state saved at start and put back at the end.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zt::machine {

// What the DOS stand-in decides once and buffers; a test starts clean with `dos = Dos{};`.
struct Dos {
    std::optional<bool> stdin_console;  // decided at the first question
    std::optional<bool> stdout_console;
    std::string stdin_buffer;  // read from handle 0 and not yet taken
    std::size_t stdin_next = 0;
    bool stdin_ended = false;
    bool stdout_failed = false;  // a write to handle 1 failed: what follows is dropped
    // Called once when handle 0 or 1 fails; see set_handle_failure_hook.
    void (*handle_failure_hook)(int handle, int error) = nullptr;
    bool console_refused = false;  // the terminal cannot place the cursor (TERM=dumb)
};

extern Dos dos;

// Makes handles 0, 1 and 2 valid: each one closed at the start is opened on /dev/null, so that
// nothing the program opens later (the console, a recording, a sound server's socket) becomes a
// standard handle, and a closed handle behaves as that handle on /dev/null would. First of all.
void open_standard_handles();

// Installs the real ports: the console (/dev/tty), handles 0 and 1, the monotonic clock; takes
// the character set from the locale and the key sequences from TERM. Once, at start-up.
void install_system_ports();

// True when the process has a terminal that cannot show a full screen (TERM=dumb): it is then
// left untouched, with no console installed.
bool console_refused();

// INT 21h 4400h: whether handle 0 / handle 1 is the console (a terminal).
bool stdin_is_console();
// What the program reads first, before its input: on the console keys typed ahead of the
// console's own (bios type_keys_first), from a redirected standard input its first bytes.
void type_first(std::string_view bytes);
bool stdout_is_console();

// INT 21h 3Fh on handle 0: one byte; false when standard input is used up. A read that fails
// for another reason goes to the handle failure hook.
bool read_stdin_byte(std::uint8_t& byte);
// INT 21h 40h on handle 1. When handle 1 is the console the bytes go through the display's
// teletype writer, as direct_console_output's do; otherwise a failed write goes to the handle
// failure hook, and every later write is dropped.
void write_stdout(std::string_view bytes);
// INT 21h 06h: to standard output; through the display's teletype writer when that is the
// console, so the grid, the cursor and the terminal stay in step. 07h rings the bell. A failure
// goes where write_stdout's goes.
void direct_console_output(std::uint8_t byte);
// Handle 1 written as it is, never through the display, before any set-up: the answers to
// --help and --version. A failure goes where write_stdout's goes.
void write_stdout_plain(std::string_view bytes);
// `hook(handle, error)` runs, once, when a read of a redirected standard input (handle 0) fails
// for a reason other than its end, or a write to a redirected standard output (handle 1) fails;
// `error` is the errno. It should end the program; when it returns, the read counts as the end of
// input and the write is dropped. A write to the console that fails ends the program as a
// console that hangs up does, hook or not.
void set_handle_failure_hook(void (*hook)(int handle, int error));

// The value of an environment variable, if set.
std::optional<std::string> environment(const char* name);

// Sleeps for the given time (no spinning), after a present.
void sleep_for(std::chrono::milliseconds time);

// Opens the console, records its settings and puts it into raw mode; installs the signal
// handlers that put it back on every way out. Does nothing to a console that is not there.
void console_setup();
// Called first when SIGTERM, SIGHUP or SIGINT ends the program (and when the console hangs up),
// before the terminal is restored; it runs in a signal handler, so it must be async-signal-safe.
void set_termination_hook(void (*hook)(int signal));
// Puts back everything console_setup changed: settings, cursor shown in its default shape.
// Safe to call more than once and from a signal handler.
void console_restore();
// Ends the process with `status`, the console restored.
[[noreturn]] void exit_process(int status);

}  // namespace zt::machine
