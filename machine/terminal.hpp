#pragma once
// The POSIX side of the ports: file descriptors as byte streams, the monotonic clock, and the
// console's modes, saved once and put back on every way out.
#include <termios.h>

#include <csignal>

#include "machine/ports.hpp"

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

class SteadyClock final : public Clock {
  public:
    Instant now() override;
    void sleep_until(Instant deadline) override;
};

// What console_setup changed, where the signal handlers can reach it.
struct ConsoleModes {
    int fd = -1;         // the console; -1 when the process has none
    bool saved = false;  // `settings` hold the terminal's own settings
    termios settings{};
    // 1: raw mode and a hidden cursor, a restore is due; 2: a restore is under way.
    volatile std::sig_atomic_t changed = 0;
    volatile std::sig_atomic_t resized = 0;  // SIGWINCH came: the next present draws it all
    void (*termination_hook)(int signal) = nullptr;
};

extern ConsoleModes console_modes;

// The console's descriptor: /dev/tty, or else a standard handle that is a terminal; -1: none.
int open_console();
// Saves the settings (once) and puts the console into raw mode; false when there is none.
bool enter_raw_mode();
// SIGTERM, SIGHUP, SIGINT end cleanly, the fatal signals restore first, SIGWINCH marks a
// redraw, SIGPIPE is ignored.
void install_signal_handlers();
// Shows the cursor in its default shape, resets the colours, drains the answer to one DA1
// query and puts the saved settings back. Only write, poll, read and tcsetattr: safe in a
// signal handler; does nothing the second time.
void restore_console();
// The end by `signal`: the termination hook, the console restored, then the default action.
[[noreturn]] void end_by_signal(int signal);

}  // namespace zt::machine
