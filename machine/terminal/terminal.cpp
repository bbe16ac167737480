#include "machine/terminal/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "machine/notices.hpp"

namespace zt::machine {

ConsoleModes console_modes;

namespace {

timespec to_timespec(std::chrono::nanoseconds time) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time);
    return timespec{static_cast<time_t>(seconds.count()),
                    static_cast<long>((time - seconds).count())};
}

void write_bytes(int fd, const char* text, std::size_t left) {
    while (left > 0) {
        const ssize_t written = ::write(fd, text, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // a terminal that is gone cannot be put back
        text += written;
        left -= static_cast<std::size_t>(written);
    }
}

void write_constant(int fd, const char* text) {
    write_bytes(fd, text, std::strlen(text));
}

// The terminal's settings for the run: no echo, no line editing, no signal keys (Ctrl-C and
// Ctrl-Z are keys), no flow control, and Enter as CR; output processing stays as it was, so
// other writers' line ends still work.
termios raw_settings() {
    termios raw = console_modes.settings;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag = (raw.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

// The kind's keypad mode, modes and colours, and the cursor hidden until the line editor shows
// it.
void set_modes(int fd) {
    const TerminalKind& kind = console_kind();
    write_constant(fd, kind.keypad_transmit);
    write_constant(fd, kind.set_modes);
    write_constant(fd, kind.set_colours);
    write_constant(fd, "\x1b[?25l");
}

// Everything set_modes and the renderer changed, back as the terminal had it: SGR 0, the
// default cursor shape, the colours, the modes, the keypad, the cursor shown.
void reset_modes(int fd) {
    const TerminalKind& kind = console_kind();
    write_constant(fd, "\x1b[0m");
    write_constant(fd, kind.cursor_default);
    write_constant(fd, kind.reset_colours);
    write_constant(fd, kind.reset_modes);
    write_constant(fd, kind.keypad_local);
    write_constant(fd, "\x1b[?25h");
}

// The signal again, now with its default action: a handler runs with its own signal blocked,
// so it is unblocked first for the action to take place within the raise.
void raise_with_default_action(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
}

// Signals whose default action ends the process without a fault of the program's own.
constexpr int terminating_signals[] = {SIGHUP,    SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1,
                                       SIGUSR2,   SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                                       SIGSTKFLT, SIGIO,   SIGPWR};
// The program's own faults: the handler restores and the default action follows at once.
constexpr int fault_signals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
// What hands the terminal over and back; SIGTSTP apart, see watch_stops.
constexpr int job_signals[] = {SIGTTIN, SIGTTOU, SIGCONT, SIGWINCH};

// Every signal that a handler here acts on, blocked in each of those handlers: one switch of the
// terminal, or one end, runs at a time, and a stop never falls in the middle of either.
sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : terminating_signals)
        sigaddset(&set, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        sigaddset(&set, signal);
    for (const int signal : job_signals)
        sigaddset(&set, signal);
    return set;
}

sigset_t just(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    return set;
}

void tell_stop_hook(bool stopped) {
    if (console_modes.stop_hook != nullptr) console_modes.stop_hook(stopped);
}

// The program's thread. Every switch of the terminal and every end runs there, so that no two
// run at once on different threads: the others pass what they catch on to it.
pthread_t main_thread;

bool on_main_thread() {
    return ::pthread_equal(::pthread_self(), main_thread) != 0;
}

// The terminal back as the shell had it, for a stop; the sound falls silent meanwhile.
void give_back() {
    tell_stop_hook(true);
    const int fd = console_modes.fd;
    if (fd >= 0 && console_modes.changed == 1) {
        reset_modes(fd);
        // Keys typed ahead stay: the program reads them when it goes on.
        if (console_modes.saved) ::tcsetattr(fd, TCSADRAIN, &console_modes.settings);
        console_modes.changed = 3;
    }
}

// Takes the terminal again once the process is in the foreground (the shell's fg); going on in
// the background it leaves the terminal to the shell until a read or write stops it again. The
// next present draws everything: whoever had the terminal meanwhile wrote over the screen.
void take_back() {
    console_modes.resized = 1;
    const int fd = console_modes.fd;
    if (fd >= 0 && console_modes.changed == 3) {
        if (::tcgetpgrp(fd) != ::getpgrp()) return;
        const termios raw = raw_settings();
        ::tcsetattr(fd, TCSANOW, &raw);
        set_modes(fd);
        console_modes.changed = 1;
    }
    tell_stop_hook(false);
}

// Stops by `signal`, which is pending and blocked on this thread, with its default action: the
// terminal is given back first, and unblocking the signal is what stops the process. A SIGCONT
// that comes at any moment before that takes the pending stop away (the kernel discards pending
// stop signals when SIGCONT is sent), and the process simply goes on, as it would with no handler
// at all. Raising the signal again from a handler instead would lose such a SIGCONT and stop for
// good, or stop with the terminal raw when a second stop came before the handler was back.
void stop_by(int signal) {
    give_back();
    const sigset_t set = just(signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    take_back();
}

// SIGTSTP is blocked on every thread for the whole run and keeps its default action, so a stop
// from outside stays pending until the program's thread lets it take effect (stop_by), and a
// SIGCONT after it cancels it in the kernel, whenever it comes. This thread only notices a
// pending SIGTSTP (polling a signalfd takes nothing) and wakes the program's thread for it.
struct StopWatch {
    int signals = -1;  // signalfd for SIGTSTP
    sem_t done{};      // posted when the program's thread has dealt with the stop it was woken for
    std::atomic<bool> asked{false};
};

StopWatch stop_watch;

void* watch_stops(void*) {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (true) {
        pollfd entry{stop_watch.signals, POLLIN, 0};
        if (::poll(&entry, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return nullptr;
        }
        stop_watch.asked.store(true);
        ::pthread_kill(main_thread, SIGWINCH);
        while (::sem_wait(&stop_watch.done) != 0 && errno == EINTR) {
        }
    }
}

// On the program's thread, with every job and end signal blocked: a pending stop, or else the
// terminal taken again after a SIGCONT or drawn again after a resize.
void attend() {
    sigset_t pending;
    ::sigpending(&pending);
    if (sigismember(&pending, SIGTSTP) == 1) {
        stop_by(SIGTSTP);
    } else {
        take_back();
    }
    if (stop_watch.asked.exchange(false)) ::sem_post(&stop_watch.done);
}

// SIGCONT and SIGWINCH: dealt with on the program's thread, which a signal caught elsewhere wakes
// with a SIGWINCH of its own (its wait for a key then ends early, and it sees the redraw due).
void on_continue_or_resize(int) {
    const int saved_errno = errno;
    if (on_main_thread()) {
        attend();
    } else {
        console_modes.resized = 1;
        ::pthread_kill(main_thread, SIGWINCH);
    }
    errno = saved_errno;
}

void on_stop(int signal);

void install_stop_handler(int signal) {
    struct sigaction action {};
    action.sa_mask = handled_signals();
    action.sa_handler = on_stop;
    ::sigaction(signal, &action, nullptr);
}

// SIGTTIN and SIGTTOU come from the kernel when a job in the background uses the terminal, and
// cannot be kept blocked (a blocked SIGTTIN makes the read fail). Taken here, the signal is
// raised again while it is blocked, so that from then on a SIGCONT cancels it as above; one that
// came before is seen pending and the process goes on.
void on_stop(int signal) {
    const int saved_errno = errno;
    if (!on_main_thread()) {
        ::pthread_kill(main_thread, signal);
        errno = saved_errno;
        return;
    }
    sigset_t pending;
    ::sigpending(&pending);
    if (sigismember(&pending, SIGCONT) != 1) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        stop_by(signal);
        install_stop_handler(signal);
    }
    errno = saved_errno;
}

void on_termination(int signal) {
    if (!on_main_thread()) {
        ::pthread_kill(main_thread, signal);
        return;
    }
    end_by_signal(signal);
}

void on_fatal(int signal) {
    restore_console();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Without a thread for the watch (none to be had), SIGTSTP is taken as SIGTTIN is: a SIGCONT
// that comes between the handler's start and its raise is then lost, a window of microseconds.
void start_stop_watch() {
    const sigset_t set = just(SIGTSTP);
    stop_watch.signals = ::signalfd(-1, &set, SFD_CLOEXEC);
    ::sem_init(&stop_watch.done, 0, 0);
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, 64 * 1024);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread{};
    const bool started = stop_watch.signals >= 0 &&
                         ::pthread_create(&thread, &attributes, watch_stops, nullptr) == 0;
    ::pthread_attr_destroy(&attributes);
    if (started) {
        ::pthread_setname_np(thread, "zt-stop-watch");
        return;
    }
    if (stop_watch.signals >= 0) ::close(stop_watch.signals);
    stop_watch.signals = -1;
    install_stop_handler(SIGTSTP);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Lets the fatal-signal handler run when the stack itself overflowed.
alignas(16) char alternate_stack[64 * 1024];

}  // namespace

const TerminalKind& console_kind() {
    return console_modes.kind != nullptr ? *console_modes.kind : terminal_kind(nullptr);
}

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

int open_console() {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return fd;
    for (const int handle : {0, 1}) {
        if (::isatty(handle) == 1) return ::fcntl(handle, F_DUPFD_CLOEXEC, 3);
    }
    return -1;
}

bool install_console_ports() {
    console_modes.fd = open_console();
    bool full_screen = true;
    if (console_modes.fd >= 0 && !console_kind().full_screen) {
        ::close(console_modes.fd);
        console_modes.fd = -1;
        full_screen = false;
    }
    static PosixTerminal console_terminal(console_modes.fd);
    static PosixTerminal input(0);
    static PosixTerminal output(1);
    console = console_modes.fd >= 0 ? &console_terminal : nullptr;
    standard_input = &input;
    standard_output = &output;
    return full_screen;
}

Terminal& plain_standard_output() {
    static PosixTerminal output(1);
    return output;
}

bool enter_raw_mode() {
    const int fd = console_modes.fd;
    if (fd < 0) return false;
    if (!console_modes.saved) {
        if (::tcgetattr(fd, &console_modes.settings) != 0) return false;
        console_modes.saved = true;
    }
    const termios raw = raw_settings();
    console_modes.changed = 1;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return false;
    set_modes(fd);
    return true;
}

void install_signal_handlers() {
    main_thread = ::pthread_self();
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_mask = handled_signals();
    action.sa_handler = on_termination;
    for (const int signal : terminating_signals)
        ::sigaction(signal, &action, nullptr);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        ::sigaction(signal, &action, nullptr);

    struct sigaction fault {};
    sigemptyset(&fault.sa_mask);
    fault.sa_handler = on_fatal;
    fault.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (const int signal : fault_signals)
        ::sigaction(signal, &fault, nullptr);

    // Before any other thread exists, so that every thread started later has it blocked too.
    const sigset_t stop = just(SIGTSTP);
    ::signal(SIGTSTP, SIG_DFL);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    start_stop_watch();
    install_stop_handler(SIGTTIN);
    install_stop_handler(SIGTTOU);
    struct sigaction resume {};
    resume.sa_mask = handled_signals();
    resume.sa_handler = on_continue_or_resize;
    ::sigaction(SIGCONT, &resume, nullptr);
    ::sigaction(SIGWINCH, &resume, nullptr);

    ::signal(SIGPIPE, SIG_IGN);
    // A write beyond the file-size limit then fails with EFBIG, which the recording reports.
    ::signal(SIGXFSZ, SIG_IGN);
}

void restore_console() {
    // A stop or a continue in the middle would find the terminal half restored.
    const sigset_t handled = handled_signals();
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &handled, &before);
    const int fd = console_modes.fd;
    if (fd >= 0 && console_modes.changed != 0) {
        if (console_modes.changed == 1) {
            console_modes.changed = 2;
            const auto position_bytes = static_cast<std::size_t>(console_modes.end_position_bytes);
            if (position_bytes > 0 && (console_modes.end_position_always != 0 || notices_held())) {
                write_bytes(fd, console_modes.end_position, position_bytes);
            }
            reset_modes(fd);
        }
        // A signal that ends the program during the writes above lands here with `changed` at
        // 2: the settings still go back. No query is sent and no answer awaited: over a slow
        // link the answer would come after the program has gone, into the shell. Given back for
        // a stop (3), the terminal is the shell's already, and a background process that set
        // it would only be stopped again.
        if (console_modes.saved && console_modes.changed != 3) {
            ::tcsetattr(fd, TCSAFLUSH, &console_modes.settings);
        }
        console_modes.changed = 0;
    }
    show_held_notices();
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void end_by_signal(int signal) {
    if (console_modes.termination_hook != nullptr) console_modes.termination_hook(signal);
    restore_console();
    raise_with_default_action(signal);
    ::_exit(128 + signal);
}

}  // namespace zt::machine
