#include "runtime/lifecycle.hpp"

#include <cfenv>
#include <new>
#include <string>

#include "app/menus.hpp"
#include "console/screen.hpp"
#include "machine/bios.hpp"
#include "machine/dos.hpp"
#include "machine/sound_device.hpp"
#include "machine/wav_capture.hpp"
#include "runtime/errors.hpp"
#include "tone/speaker.hpp"

namespace zt {

Lifecycle lifecycle;

namespace {

constexpr std::uint16_t out_of_memory = 7;
constexpr std::uint16_t internal_error = 51;
constexpr std::uint16_t startup_initialization_failed = 0x9801;
constexpr std::uint16_t startup_out_of_memory = 0x9802;
constexpr std::uint8_t floating_point_not_loaded = 2;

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
    prepare_arithmetic();
    machine::console_setup();
    // Also sets the console flags: standard output asked first, then standard input.
    screen_setup();
}

// SIGTERM, SIGHUP and SIGINT: the sound stops before the console is put back and the signal
// ends the process. Runs in the signal handler.
void on_termination(int) {
    machine::sound_emergency_stop();
}

// A break is the user's choice to stop, like a normal end; every report ends with 1 so that a
// caller can tell a failed run from a finished one, and so does a recording that failed.
int exit_status(std::uint16_t end_reason) {
    return (end_reason == 0 || end_reason == break_code) && !machine::recording_failed() ? 0 : 1;
}

}  // namespace

void start_program() {
    try {
        set_up_machine();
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
