#pragma once
// Run-time errors, the break, the reports and the message catalogue.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "compat/cxx20.hpp"
#include "console/text.hpp"

namespace zt {

// Where the program's own code called the service that failed: a number for the source
// file and the line of the call, stable from run to run.
struct ErrorLocation {
    std::uint16_t segment = 0;
    std::uint16_t offset = 0;
};

ErrorLocation location_of(const SourceLocation& site);

// What raise_error throws; only error_trap and the top of the program catch it.
struct RaisedError {
    std::uint16_t number = 0;
    ErrorLocation location;
};

// Raises run-time error `number` (1..255) or an internal code (0x9000 up): caught by an
// active error_trap, otherwise reported, and the program ends.
[[noreturn]] void raise_error(std::uint16_t number, ErrorLocation location = {});

// Runs `body` with the error trap set: returns the number of a run-time error it raised,
// or nothing when it finished.
template <typename Body>
std::optional<std::uint16_t> error_trap(Body&& body) {
    try {
        body();
    } catch (const RaisedError& error) {
        return error.number;
    }
    return std::nullopt;
}

// The message catalogue as stored: the tag "#<<FMSG>>", then entries of a 16-bit number (low
// byte first), its text and a zero byte, in ascending order, ended by the number FFFFh.
extern const std::span<const std::uint8_t> message_catalogue;

// The end code of a break, also the number of its text "*Break*".
inline constexpr std::uint16_t break_code = 0x800D;
// End codes from here up are start-up failures: reported without a location, no clean-up.
inline constexpr std::uint16_t startup_failure_first = 0x9800;
// The exit status after the low-level failure report.
inline constexpr int low_level_failure_status = 255;

// The catalogue text of `number`; a zero high byte is class 10h; unknown numbers give 10FFh.
Text message_text(std::uint16_t number);

// The rows of the report of `end_code`: a line end, the message, for codes below 9800h the
// module name field and the location, a line end. Direct console output, cursor kept in step.
void write_error_report(std::uint16_t end_code, ErrorLocation location);
// The report of a run-time or internal error (or a start-up failure), then the end of the program.
[[noreturn]] void error_report(const RaisedError& error);
// Ctrl-C in the line editor: type-ahead discarded, "*Break*", the end of the program.
[[noreturn]] void break_stop();
// "Hit any key to return to system", a short delay, one key read without echo.
void closing_key_wait();
// A line end, "run-time error ", then the code and description of low-level failure `number`.
void write_low_level_failure(std::uint8_t number);
// The low-level failure report, the console put back, exit status 255; no key wait.
[[noreturn]] void low_level_failure(std::uint8_t number);

}  // namespace zt
