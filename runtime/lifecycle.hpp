#pragma once
// Start-up and every end of the program.
#include <cstdint>

namespace zt {

struct Lifecycle {
    // 0 normal, 1-255 error, 800Dh break, 9000h+ internal, 9800h+ start-up
    std::uint16_t end_reason = 0;
};

extern Lifecycle lifecycle;

// The command line first (--help, --version and a refused argument end here, before the terminal
// is touched), then start-up in order and the title screen; never returns.
[[noreturn]] void start_program(int argc, char** argv);
// The normal end: end_reason 0, then finish_program.
[[noreturn]] void end_program();
// Sound off, the key wait when the end is not normal and both handles are the console, the
// display and the terminal put back, the exit.
[[noreturn]] void finish_program();

}  // namespace zt
