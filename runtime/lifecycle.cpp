#include "runtime/lifecycle.hpp"

#include <cerrno>
#include <cfenv>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "app/menus.hpp"
#include "console/line_editor.hpp"
#include "console/screen.hpp"
#include "machine/bios.hpp"
#include "machine/command_line.hpp"
#include "machine/dos.hpp"
#include "machine/notices.hpp"
#include "machine/sound/sound_device.hpp"
#include "machine/sound/wav_capture.hpp"
#include "runtime/errors.hpp"
#include "runtime/usage.hpp"
#include "tone/speaker.hpp"

namespace zt {

Lifecycle lifecycle;

namespace {

constexpr std::uint16_t out_of_memory = 7;
constexpr std::uint16_t internal_error = 51;
constexpr std::uint16_t startup_initialization_failed = 0x9801;
constexpr std::uint16_t startup_out_of_memory = 0x9802;
constexpr std::uint8_t floating_point_not_loaded = 2;
// A standard handle that failed: a read of standard input other than its end, a write of
// standard output.
constexpr int handle_failure_status = 1;
// A command line that is not accepted: one line on standard error, no screen.
constexpr int usage_status = 2;

// The arithmetic starts rounding to nearest. NO87's value is echoed on a line of its own; the
// title screen's first clear erases it from the display, a redirected output keeps it.
void prepare_arithmetic() {
    if (std::fesetround(FE_TONEAREST) != 0) low_level_failure(floating_point_not_loaded);
    if (const auto value = machine::environment("NO87")) {
        const auto first = value->find_first_not_of(' ');
        if (first != std::string::npos) machine::write_stdout(value->substr(first) + "\r\n");
    }
}

// Everything before the services: a failure here is a start-up failure, reported as the
// message alone, and the services are not cleaned up.
void set_up_machine() {
    machine::install_system_ports();
    if (machine::console_refused()) {
        machine::notice(
            "this terminal (TERM=dumb) cannot place the cursor; zephyrtone needs a "
            "full-screen terminal");
        machine::exit_process(1);
    }
    prepare_arithmetic();
    machine::console_setup();
    // Also sets the console flags: standard output asked first, then standard input.
    screen_setup();
}

// SIGTERM, SIGHUP and SIGINT: the sound stops and the recording is sealed whole before the
// console is put back and the signal ends the process. Runs in the signal handler.
void on_termination(int) {
    machine::sound_emergency_stop();
    machine::wav_seal();
}

// A standard handle that failed ends the program with no report: the report would go to the
// very output that failed, or follow from an input that is not there. The sound stops and the
// console is put back as at every end; the cause comes last, below the restored terminal.
[[noreturn]] void end_by_handle_failure(int handle, int error) {
    speaker_silence();
    machine::sound_stop();
    screen_restore();
    machine::present();
    machine::console_restore();
    // A reader that stopped reading (a pipe into head, say) needs no telling.
    if (error != EPIPE) {
        machine::notice(std::string(handle == 0 ? "standard input: " : "standard output: ") +
                        std::strerror(error));
    }
    machine::exit_process(handle_failure_status);
}

// A value as one line of plain text: a byte that is not printable ASCII as \xHH.
std::string shown_plainly(std::string_view value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string shown;
    for (const char c : value) {
        if (c >= ' ' && c <= '~') {
            shown += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            shown += {'\\', 'x', digits[byte >> 4], digits[byte & 15]};
        }
    }
    return shown;
}

// Before anything else: the answers and the refusal need no terminal, no sound and no screen.
void answer_command_line(int argc, char** argv) {
    machine::read_command_line(argc, argv);
    const machine::CommandLine& line = machine::command_line;
    if (!line.refused.empty()) {
        machine::notice(line.refused + std::string(usage_hint));
        machine::exit_process(usage_status);
    }
    if (!line.start_line.empty() && !line_accepted(line.start_line, InputItemKind::single)) {
        machine::notice("option '--start' takes what the generator's prompt takes, not '" +
                        shown_plainly(line.start_line) + "'" + std::string(usage_hint));
        machine::exit_process(usage_status);
    }
    if (line.help || line.version) {
        machine::write_stdout_plain(line.help ? usage_text() : version_text());
        machine::exit_process(0);
    }
}

// The audio thread is the one thread the program starts: too little memory for its stack is
// "Out of memory"; another cause is told as it is, with the internal error's report.
std::uint16_t error_of_system_failure(const std::system_error& failure) {
    if (failure.code() == std::errc::not_enough_memory ||
        failure.code() == std::errc::resource_unavailable_try_again) {
        return out_of_memory;
    }
    machine::notice(std::string("internal error: ") + failure.what());
    return internal_error;
}

// A break is the user's choice to stop, like a normal end; every report ends with 1 so that a
// caller can tell a failed run from a finished one, and so does a recording that failed.
int exit_status(std::uint16_t end_reason) {
    return (end_reason == 0 || end_reason == break_code) && !machine::recording_failed() ? 0 : 1;
}

}  // namespace

void start_program(int argc, char** argv) {
    machine::open_standard_handles();
    machine::set_handle_failure_hook(end_by_handle_failure);
    answer_command_line(argc, argv);
    try {
        set_up_machine();
        // As if typed at once: any key at the title, 1 Enter at the menu, the line and Enter
        // at the generator's prompt.
        if (!machine::command_line.start_line.empty()) {
            machine::type_first(" 1\r" + machine::command_line.start_line + "\r");
        }
    } catch (const RaisedError& error) {
        error_report(error);
    } catch (const std::bad_alloc&) {
        error_report({startup_out_of_memory, {}});
    } catch (...) {
        error_report({startup_initialization_failed, {}});
    }
    try {
        speaker_init();
        machine::set_termination_hook(on_termination);
        title_screen();
    } catch (const RaisedError& error) {
        error_report(error);
    } catch (const std::bad_alloc&) {
        error_report({out_of_memory, {}});
    } catch (const std::system_error& failure) {
        error_report({error_of_system_failure(failure), {}});
    } catch (...) {
        error_report({internal_error, {}});
    }
}

void end_program() {
    lifecycle.end_reason = 0;
    finish_program();
}

void finish_program() {
    const std::uint16_t reason = lifecycle.end_reason;
    if (reason < startup_failure_first) {
        speaker_silence();
        machine::sound_stop();
        if (reason != 0 && !screen.stdin_redirected && !screen.stdout_redirected) {
            closing_key_wait();
        }
        screen_restore();
    }
    // The last screen goes out before the console's restore shows the cursor: a present after
    // it would hide the cursor again.
    machine::present();
    machine::console_restore();
    machine::exit_process(exit_status(reason));
}

}  // namespace zt
