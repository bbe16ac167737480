// SCAFFOLD: replaced by the machine/ work.
#include "machine/dos.hpp"

#include <cstdlib>
#include <thread>

namespace zt::machine {
bool stdin_is_console() { return true; }
bool stdout_is_console() { return true; }
bool read_stdin_byte(std::uint8_t&) { return false; }
void write_stdout(std::string_view) {}
void direct_console_output(std::uint8_t) {}
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}
void sleep_for(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }
void console_setup() {}
void console_restore() {}
void exit_process(int status) { std::exit(status); }
}  // namespace zt::machine
