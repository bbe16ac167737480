#pragma once
// What DOS gave the program: console tests, handle reads and writes, direct console output,
// the environment, and the terminal's state saved at start and put back at the end.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zt::machine {

// INT 21h 4400h: whether handle 0 / handle 1 is the console (a terminal).
bool stdin_is_console();
bool stdout_is_console();

// INT 21h 3Fh on handle 0: one byte; false when standard input is used up.
bool read_stdin_byte(std::uint8_t& byte);
// INT 21h 40h on handle 1: errors are ignored.
void write_stdout(std::string_view bytes);
// INT 21h 06h: to standard output; through the display's teletype writer when that is the
// console, so the grid, the cursor and the terminal stay in step. 07h rings the bell.
void direct_console_output(std::uint8_t byte);

// The value of an environment variable, if set.
std::optional<std::string> environment(const char* name);

// Sleeps for the given time (no spinning).
void sleep_for(std::chrono::milliseconds time);

// Opens the console, records its settings and puts it into raw mode; installs the signal
// handlers that put it back on every way out.
void console_setup();
// Puts back everything console_setup changed: settings, cursor shown in its default shape.
// Safe to call more than once and from a signal handler.
void console_restore();
// Ends the process with `status`.
[[noreturn]] void exit_process(int status);

}  // namespace zt::machine
