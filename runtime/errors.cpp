// SCAFFOLD: replaced by the errors work.
#include "runtime/errors.hpp"

#include "runtime/lifecycle.hpp"

namespace zt {
ErrorLocation location_of(const std::source_location& site) {
    return {0, static_cast<std::uint16_t>(site.line())};
}
void raise_error(std::uint16_t number, ErrorLocation location) {
    throw RaisedError{number, location};
}
Text message_text(std::uint16_t) { return "Unprintable error"; }
void error_report(const RaisedError& error) {
    lifecycle.end_reason = error.number;
    finish_program();
}
void break_stop() {
    lifecycle.end_reason = 0x800D;
    finish_program();
}
void closing_key_wait() {}
}  // namespace zt
