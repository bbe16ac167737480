#include "machine/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zt::machine {

ConsoleModes console_modes;

namespace {

timespec to_timespec(std::chrono::nanoseconds time) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time);
    return timespec{static_cast<time_t>(seconds.count()),
                    static_cast<long>((time - seconds).count())};
}

void write_constant(int fd, const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t written = ::write(fd, text, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // a terminal that is gone cannot be put back
        text += written;
        left -= static_cast<std::size_t>(written);
    }
}

long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads until the answer to DA1 (ESC [ ? ... c) has come or `limit_ms` passed. Everything read
// on the way is dropped: it was typed for the program, not for the shell that follows.
void drain_device_attributes(int fd, long limit_ms) {
    const long end = monotonic_ms() + limit_ms;
    int state = 0;  // 0 nothing, 1 ESC, 2 ESC [, 3 ESC [ ?
    while (true) {
        const long left = end - monotonic_ms();
        if (left <= 0) return;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (entry.revents & POLLIN) == 0) return;
        unsigned char bytes[64];
        const ssize_t count = ::read(fd, bytes, sizeof bytes);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        for (ssize_t i = 0; i < count; ++i) {
            const unsigned char b = bytes[i];
            if (b == 0x1B) {
                state = 1;
            } else if (state == 1) {
                state = b == '[' ? 2 : 0;
            } else if (state == 2) {
                state = b == '?' ? 3 : 0;
            } else if (state == 3 && b == 'c') {
                return;
            } else if (state == 3 && !((b >= '0' && b <= '9') || b == ';')) {
                state = 0;
            }
        }
    }
}

void on_termination(int signal) {
    end_by_signal(signal);
}

void on_fatal(int signal) {
    restore_console();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void on_resize(int) {
    console_modes.resized = 1;
}

// Lets the fatal-signal handler run when the stack itself overflowed.
alignas(16) char alternate_stack[64 * 1024];

}  // namespace

PosixTerminal::PosixTerminal(int fd) : fd_(fd), tty_(fd >= 0 && ::isatty(fd) == 1) {}

long PosixTerminal::read_until(std::span<std::uint8_t> buffer, Instant deadline) {
    if (fd_ < 0) return -1;
    while (true) {
        timespec wait{};
        timespec* timeout = nullptr;
        if (deadline != forever) {
            const auto left = deadline - std::chrono::steady_clock::now();
            wait = to_timespec(std::max(left, std::chrono::steady_clock::duration::zero()));
            timeout = &wait;
        }
        pollfd entry{fd_, POLLIN, 0};
        const int ready = ::ppoll(&entry, 1, timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR) return 0;
            fail(errno);
            return -1;
        }
        if (ready == 0) return 0;
        if (entry.revents & POLLNVAL) {
            fail(EBADF);
            return -1;
        }
        const ssize_t count = ::read(fd_, buffer.data(), buffer.size());
        if (count > 0) return count;
        if (count == 0) return -1;
        if (errno == EINTR) return 0;
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
        // EIO: the terminal hung up; EISDIR: a directory given as standard input.
        fail(errno);
        return -1;
    }
}

void PosixTerminal::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd entry{fd_, POLLOUT, 0};
            ::poll(&entry, 1, -1);
            continue;
        }
        // A closed pipe, a full disk, a terminal gone: the rest is dropped, the caller decides.
        if (written < 0) {
            fail(errno);
            return;
        }
        if (written == 0) {
            fail(EIO);
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

TerminalSize PosixTerminal::size() {
    winsize ws{};
    if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return {};
    return TerminalSize{ws.ws_col, ws.ws_row};
}

Instant SteadyClock::now() {
    return std::chrono::steady_clock::now();
}

void SteadyClock::sleep_until(Instant deadline) {
    const auto since_epoch = deadline.time_since_epoch();
    const timespec when =
        to_timespec(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch));
    // steady_clock is CLOCK_MONOTONIC on Linux; an absolute deadline does not drift on EINTR.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
    }
}

int open_console() {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return fd;
    for (const int handle : {0, 1}) {
        if (::isatty(handle) == 1) return ::fcntl(handle, F_DUPFD_CLOEXEC, 3);
    }
    return -1;
}

bool enter_raw_mode() {
    const int fd = console_modes.fd;
    if (fd < 0) return false;
    if (!console_modes.saved) {
        if (::tcgetattr(fd, &console_modes.settings) != 0) return false;
        console_modes.saved = true;
    }
    termios raw = console_modes.settings;
    // No echo, no line editing, no signal keys (Ctrl-C is a key), no flow control, and Enter as
    // CR; output processing stays as it was, so other writers' line ends still work.
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag = (raw.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    console_modes.changed = 1;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return false;
    write_constant(fd, "\x1b[?25l");  // the cursor is hidden until the line editor shows it
    return true;
}

void install_signal_handlers() {
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
        sigaddset(&action.sa_mask, signal);
    action.sa_handler = on_termination;
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(signal, &action, nullptr);

    action.sa_handler = on_fatal;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (const int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) {
        ::sigaction(signal, &action, nullptr);
    }

    struct sigaction resize {};
    sigemptyset(&resize.sa_mask);
    resize.sa_handler = on_resize;
    ::sigaction(SIGWINCH, &resize, nullptr);

    ::signal(SIGPIPE, SIG_IGN);
}

void restore_console() {
    const int fd = console_modes.fd;
    if (console_modes.changed == 0 || fd < 0) return;
    if (console_modes.changed == 1) {
        console_modes.changed = 2;
        // SGR 0, the default cursor shape (DECSCUSR 0), the cursor shown, then DA1: the answer
        // proves the terminal has read everything before it, and is drained while echo is still
        // off so that it cannot reach the shell.
        write_constant(fd, "\x1b[0m\x1b[0 q\x1b[?25h\x1b[c");
        drain_device_attributes(fd, 100);
    }
    // A signal that ends the program during the wait above lands here with `changed` at 2:
    // the settings still go back.
    if (console_modes.saved) ::tcsetattr(fd, TCSADRAIN, &console_modes.settings);
    console_modes.changed = 0;
}

void end_by_signal(int signal) {
    if (console_modes.termination_hook != nullptr) console_modes.termination_hook(signal);
    restore_console();
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

}  // namespace zt::machine
