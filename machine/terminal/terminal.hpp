#pragma once
// The console's face: its modes, saved once and put back on every way out, and the ports it
// installs. terminal.cpp is the POSIX side (file descriptors as byte streams, termios, signals);
// browser_terminal.cpp the browser's (xterm.js on the page).
#include <termios.h>

#include <csignal>

#include "machine/ports.hpp"
#include "machine/terminal/terminal_kind.hpp"

namespace zt::machine {

// A descriptor as a byte stream. Reads retry after EINTR only when the wait has time left and
// no signal asked for attention: an interrupted wait returns 0 early, so the caller can look at
// what the signal marked (a resize).
class PosixTerminal final : public Terminal {
  public:
    explicit PosixTerminal(int fd);
    long read_until(std::span<std::uint8_t> buffer, Instant deadline) override;
    void write_all(std::string_view bytes) override;
    TerminalSize size() override;
    bool is_tty() override { return tty_; }
    int failure() override { return failure_; }
    int fd() const { return fd_; }

  private:
    // Kept once set: the first cause is the one to tell.
    void fail(int error) {
        if (failure_ == 0) failure_ = error;
    }

    int fd_;
    bool tty_;
    int failure_ = 0;
};

// What console_setup changed, where the signal handlers can reach it.
struct ConsoleModes {
    int fd = -1;         // the console; -1 when the process has none
    bool saved = false;  // `settings` hold the terminal's own settings
    termios settings{};
    const TerminalKind* kind = nullptr;  // its modes and cursor shapes; xterm's when null
    // 1: raw mode, modes set and a hidden cursor, a restore is due; 2: a restore is under way;
    // 3: given back for a stop, to be taken again when the process goes on.
    volatile std::sig_atomic_t changed = 0;
    // SIGWINCH or SIGCONT came: the next present draws it all.
    volatile std::sig_atomic_t resized = 0;
    void (*termination_hook)(int signal) = nullptr;
    // Called with true when a stop signal gives the terminal back, false when the process goes on
    // (async-signal-safe): the sound falls silent while the job is stopped. Installed by whoever
    // wires the sound to the console.
    void (*stop_hook)(bool stopped) = nullptr;
    // Written at the end before the modes are reset, when a notice is shown then or the view
    // was cut down: the notice row cleared, the cursor on column 1 below the last output.
    // Kept up to date by each present; the length is 0 while it is being rewritten.
    char end_position[64]{};
    volatile std::sig_atomic_t end_position_bytes = 0;
    volatile std::sig_atomic_t end_position_always = 0;  // the view was cut: move even unasked
};

extern ConsoleModes console_modes;

// The console's kind, from TERM at start-up; xterm's before that.
const TerminalKind& console_kind();
// The console's descriptor: /dev/tty, or else a standard handle that is a terminal; -1: none.
int open_console();
// Installs the console and handles 0 and 1 as this system gives them (console, standard_input,
// standard_output) and sets console_modes.fd; console_modes.kind must be set. False, with no
// console installed and the terminal untouched, when the kind cannot place the cursor.
bool install_console_ports();
// Handle 1 as the process got it, for the answers written before any set-up.
Terminal& plain_standard_output();
// Saves the settings (once), puts the console into raw mode, sets the kind's modes and hides the
// cursor; false when there is none.
bool enter_raw_mode();
// Every signal whose default action ends the process gives the terminal back first and then
// ends it by that signal (the termination hook first, except on a fault of the program's own);
// SIGTSTP, SIGTTIN and SIGTTOU give it back and stop, SIGCONT takes it again and redraws;
// SIGWINCH marks a redraw; SIGPIPE and SIGXFSZ are ignored, so writes fail with an error instead.
void install_signal_handlers();
// The end: the cursor below the last output when due, the colours, the cursor's shape and every
// mode set put back, the cursor shown, the saved settings back with TCSAFLUSH (which drops keys
// typed for the program rather than leave them for the shell), then the held notices. Only
// write and tcsetattr: safe in a signal handler; does nothing the second time.
void restore_console();
// The end by `signal`: the termination hook, the console restored, then the default action.
[[noreturn]] void end_by_signal(int signal);

}  // namespace zt::machine
