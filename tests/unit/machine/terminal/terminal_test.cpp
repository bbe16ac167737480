#include "machine/terminal/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace zt::machine {
namespace {

// A pseudo-terminal pair: the program's side (`slave`) and the terminal emulator's (`master`).
class PtyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(::tcgetattr(slave, &original), 0);
        console_modes.fd = slave;
        console_modes.saved = false;
        console_modes.changed = 0;
    }
    void TearDown() override {
        console_modes.fd = -1;
        console_modes.saved = false;
        console_modes.changed = 0;
        if (master >= 0) ::close(master);
        ::close(slave);
    }
    // What the program sent, as far as it has arrived.
    std::string sent() {
        std::string bytes;
        char buffer[256];
        pollfd entry{master, POLLIN, 0};
        while (::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN)) {
            const ssize_t count = ::read(master, buffer, sizeof buffer);
            if (count <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(count));
        }
        return bytes;
    }
    void type(const std::string& bytes) {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    bool input_pending() {
        pollfd entry{slave, POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1;
    }
    static bool same_settings(const termios& a, const termios& b) {
        return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
               a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
    }
    int master = -1;
    int slave = -1;
    termios original{};
};

// What every way out sends for the kind: the attributes, the cursor's shape, the colours, the
// modes, the keypad, the cursor.
std::string reset_for(const TerminalKind& kind) {
    return std::string("\x1b[0m") + kind.cursor_default + kind.reset_colours + kind.reset_modes +
           kind.keypad_local + "\x1b[?25h";
}

TEST_F(PtyTest, RawModeThenRestoreGivesTheSettingsBackExactly) {
    ASSERT_TRUE(enter_raw_mode());
    termios raw{};
    ::tcgetattr(slave, &raw);
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    // Unset TERM: the keypad's application mode and the cursor's colour, nobody's own modes.
    EXPECT_EQ(sent(), "\x1b[?1h\x1b=\x1b]12;rgb:aa/aa/aa\x1b\\\x1b[?25l");
    // A second setup must not take the raw settings for the terminal's own.
    ASSERT_TRUE(enter_raw_mode());
    sent();

    type("typed ahead");
    // The line discipline takes pushed bytes in on its own time; wait until they are readable.
    pollfd entry{slave, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
    restore_console();
    termios after{};
    ::tcgetattr(slave, &after);
    EXPECT_TRUE(same_settings(after, original));
    // No query: nothing from the terminal can come after the end.
    EXPECT_EQ(sent(), "\x1b[0m\x1b[0 q\x1b]112\x1b\\\x1b[?1l\x1b>\x1b[?25h");
    EXPECT_FALSE(input_pending());  // keys typed for the program are not left for the shell

    restore_console();
    EXPECT_EQ(sent(), "");
}

TEST_F(PtyTest, EachKindSetsAndResetsItsOwnModes) {
    struct Case {
        const char* term;
        std::string set;
        std::string reset;
    };
    // The keypad's mode as terminfo's smkx and rmkx give it; OSC 12 and 112 for the cursor's
    // colour (mlterm's default colours with it); xterm's mode 1036 where it is taken.
    const std::string keypad = "\x1b[?1h\x1b=";
    const std::string local = "\x1b[?1l\x1b>";
    const std::string grey = "\x1b]12;rgb:aa/aa/aa\x1b\\";
    const std::string own = "\x1b]112\x1b\\";
    const std::string meta = "\x1b[?1036s\x1b[?1036h";
    const std::string hide = "\x1b[?25l";
    const std::string shape = "\x1b[0m\x1b[0 q";
    const std::string show = "\x1b[?25h";
    const Case cases[] = {
        {"xterm-256color", keypad + meta + grey + hide, shape + own + "\x1b[?1036r" + local + show},
        {"xterm", keypad + meta + grey + hide, shape + own + "\x1b[?1036r" + local + show},
        {"xterm-kitty", "\x1b[?1h" + grey + hide, shape + own + "\x1b[?1l" + show},
        {"linux", hide, "\x1b[0m\x1b[?0c" + show},
        {"rxvt-unicode-256color", "\x1b=" + grey + hide, shape + own + "\x1b>" + show},
        {"st-256color", keypad + grey + hide, shape + "\x1b]104;256\x1b\\" + local + show},
        {"mlterm", keypad + meta + hide, shape + "\x1b[?1036r" + local + show},
        {"alacritty", keypad + grey + hide, shape + own + local + show},
        {"screen.xterm-256color", keypad + hide, shape + local + show},
        {"tmux-256color", keypad + grey + hide, shape + own + local + show},
        {"vt220", keypad + grey + hide, shape + own + local + show},
        {"stterm", keypad + grey + hide, shape + own + local + show},
    };
    for (const Case& c : cases) {
        console_modes.kind = &terminal_kind(c.term);
        ASSERT_TRUE(enter_raw_mode());
        EXPECT_EQ(sent(), c.set) << c.term;
        restore_console();
        EXPECT_EQ(sent(), c.reset) << c.term;
        EXPECT_EQ(reset_for(*console_modes.kind), c.reset) << c.term;
    }
    console_modes.kind = nullptr;
    EXPECT_FALSE(terminal_kind("dumb").full_screen);
    EXPECT_TRUE(terminal_kind("dumbo").full_screen);  // only the exact name
    EXPECT_TRUE(terminal_kind(nullptr).full_screen);
}

TEST_F(PtyTest, ASignalDuringTheRestoreStillPutsTheSettingsBack) {
    ASSERT_TRUE(enter_raw_mode());
    sent();
    console_modes.changed = 2;  // as when the handler interrupts the writes of the restore
    restore_console();
    termios after{};
    ::tcgetattr(slave, &after);
    EXPECT_TRUE(same_settings(after, original));
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(console_modes.changed, 0);
}

TEST_F(PtyTest, AnEndWhileStoppedLeavesTheTerminalToTheShell) {
    ASSERT_TRUE(enter_raw_mode());
    sent();
    // Given back at the stop; the shell has since set its own line editor's modes.
    console_modes.changed = 3;
    termios shells = original;
    shells.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &shells), 0);
    restore_console();
    termios after{};
    ::tcgetattr(slave, &after);
    EXPECT_TRUE(same_settings(after, shells));
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(console_modes.changed, 0);
}

TEST_F(PtyTest, RestoreDoesNotHangWithoutAnAnswer) {
    ASSERT_TRUE(enter_raw_mode());
    restore_console();
    termios after{};
    ::tcgetattr(slave, &after);
    EXPECT_TRUE(same_settings(after, original));
}

TEST_F(PtyTest, ReadsUntilTheDeadlineAndReportsTheHangUp) {
    ASSERT_TRUE(enter_raw_mode());
    PosixTerminal terminal(slave);
    EXPECT_TRUE(terminal.is_tty());
    std::uint8_t buffer[16];
    EXPECT_EQ(terminal.read_until(buffer, std::chrono::steady_clock::now()), 0);
    EXPECT_EQ(terminal.read_until(buffer,
                                  std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
              0);
    type("ab");
    EXPECT_EQ(terminal.read_until(buffer, forever), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "ab");
    ::close(master);
    master = -1;
    EXPECT_EQ(terminal.read_until(buffer, forever), -1);
}

TEST_F(PtyTest, SizeIsTheTerminalWindow) {
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 31;
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
    PosixTerminal terminal(slave);
    EXPECT_EQ(terminal.size(), (TerminalSize{100, 31}));
}

TEST(PosixTerminalTest, WritesToAClosedPipeAreDropped) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    PosixTerminal terminal(fds[1]);
    EXPECT_FALSE(terminal.is_tty());
    terminal.write_all("nobody reads this");
    EXPECT_EQ(terminal.failure(), EPIPE);
    std::signal(SIGPIPE, previous);
    ::close(fds[1]);
}

TEST(PosixTerminalTest, AFailureIsKeptWithItsFirstCause) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    PosixTerminal output(full);
    output.write_all("x");
    EXPECT_EQ(output.failure(), ENOSPC);
    ::close(full);
    output.write_all("y");  // EBADF now: the first cause stays
    EXPECT_EQ(output.failure(), ENOSPC);

    const int directory = ::open("/", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    PosixTerminal input(directory);
    std::uint8_t buffer[4];
    EXPECT_EQ(input.read_until(buffer, forever), -1);
    EXPECT_EQ(input.failure(), EISDIR);
    ::close(directory);
}

TEST(PosixTerminalTest, EndOfAFileIsTheEndOfInput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "z", 1), 1);
    ::close(fds[1]);
    PosixTerminal terminal(fds[0]);
    std::uint8_t buffer[4];
    EXPECT_EQ(terminal.read_until(buffer, forever), 1);
    EXPECT_EQ(terminal.read_until(buffer, forever), -1);
    EXPECT_EQ(terminal.failure(), 0);
    ::close(fds[0]);
}

int hook_pipe = -1;
void write_hook_mark(int signal) {
    const char mark = static_cast<char>('A' + signal);
    [[maybe_unused]] const ssize_t written = ::write(hook_pipe, &mark, 1);
}

// In a child: raw mode, the handlers, then `signal`; the parent sees how it ended.
TEST_F(PtyTest, SignalsRestoreTheTerminalAndEndByTheSignal) {
    struct Case {
        int signal;
        bool hook;  // false: a fault of the program's own, with no hook to run
    };
    const Case cases[] = {
        {SIGTERM, true},  {SIGHUP, true},   {SIGINT, true},   {SIGQUIT, true},
        {SIGUSR1, true},  {SIGUSR2, true},  {SIGALRM, true},  {SIGVTALRM, true},
        {SIGPROF, true},  {SIGXCPU, true},  {SIGPWR, true},   {SIGRTMIN, true},
        {SIGRTMAX, true}, {SIGSEGV, false}, {SIGABRT, false}, {SIGTRAP, false},
    };
    for (const Case& c : cases) {
        int marks[2];
        ASSERT_EQ(::pipe(marks), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            hook_pipe = marks[1];
            console_modes.termination_hook = write_hook_mark;
            install_signal_handlers();
            console_modes.kind = &terminal_kind("xterm-256color");
            if (!enter_raw_mode()) ::_exit(2);
            ::raise(c.signal);
            ::_exit(3);
        }
        ::close(marks[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << c.signal << " status " << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        char mark = 0;
        const ssize_t count = ::read(marks[0], &mark, 1);
        ::close(marks[0]);
        // The hook silences the sound on the ends the user or the system asked for.
        EXPECT_EQ(count, c.hook ? 1 : 0) << "signal " << c.signal;
        if (c.hook) {
            EXPECT_EQ(mark, static_cast<char>('A' + c.signal));
        }
        termios after{};
        ::tcgetattr(slave, &after);
        EXPECT_TRUE(same_settings(after, original)) << "signal " << c.signal;
        const std::string bytes = sent();
        EXPECT_NE(bytes.find(reset_for(terminal_kind("xterm-256color"))), std::string::npos)
            << "signal " << c.signal;
    }
}

// A session of its own on the pty with the program as its foreground job, as a shell with job
// control runs it (a process group without a parent outside it would be orphaned, and the
// kernel does not stop those): the program stops at SIGTSTP and goes on at SIGCONT.
TEST_F(PtyTest, AStopGivesTheTerminalBackAndAForegroundContinueTakesItAgain) {
    const pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(10);
        const pid_t job = ::fork();
        if (job == 0) {
            ::setpgid(0, 0);
            ::signal(SIGTTOU, SIG_IGN);
            if (::tcsetpgrp(slave, ::getpid()) != 0) ::_exit(11);
            install_signal_handlers();
            console_modes.kind = &terminal_kind("xterm-256color");
            if (!enter_raw_mode()) ::_exit(12);
            // As the shell or kill(1) sends it: to the process, not to one of its threads.
            ::kill(::getpid(), SIGTSTP);
            // The stop takes hold on this thread, at the wake-up that a watch sends it.
            for (int waited_ms = 0; console_modes.resized == 0 && waited_ms < 10000; ++waited_ms)
                ::usleep(1000);
            // Going on: raw mode again, and the next present draws everything.
            termios now{};
            ::tcgetattr(slave, &now);
            const bool raw = (now.c_lflag & (ECHO | ICANON)) == 0;
            ::_exit(console_modes.changed == 1 && console_modes.resized == 1 && raw ? 0 : 13);
        }
        int status = 0;
        if (::waitpid(job, &status, WUNTRACED) != job || !WIFSTOPPED(status)) ::_exit(14);
        termios stopped{};
        ::tcgetattr(slave, &stopped);
        if (!same_settings(stopped, original)) ::_exit(15);
        ::kill(job, SIGCONT);
        if (::waitpid(job, &status, 0) != job || !WIFEXITED(status)) ::_exit(16);
        ::_exit(WEXITSTATUS(status));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(shell, &status, 0), shell);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Set, given back at the stop, set again at the continue.
    // Set, given back at the stop, set again at the continue: the keypad, xterm's mode and the
    // cursor's colour each time.
    const std::string set =
        "\x1b[?1h\x1b=\x1b[?1036s\x1b[?1036h\x1b]12;rgb:aa/aa/aa\x1b\\\x1b[?25l";
    EXPECT_EQ(sent(), set + reset_for(terminal_kind("xterm-256color")) + set);
    EXPECT_EQ(reset_for(terminal_kind("xterm-256color")),
              "\x1b[0m\x1b[0 q\x1b]112\x1b\\\x1b[?1036r\x1b[?1l\x1b>\x1b[?25h");
}

// A write past the file-size limit must fail with EFBIG for the recording to report it, and a
// write to a closed pipe with EPIPE; neither may end the process.
TEST(SignalsTest, FileSizeLimitAndClosedPipesAreErrorsNotEnds) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        install_signal_handlers();
        ::raise(SIGXFSZ);
        ::raise(SIGPIPE);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace zt::machine
