"""Terminals beyond one 80x25 tmux pane: 80x24 and 60x20, TERM=linux, TERM=dumb and an unset
TERM, notices held until the end, every terminating signal, job control, a slow link, and a real
xterm under Xvfb for what xterm itself sends for Alt.

Usage: python3 test_terminals.py path/to/zephyrtone
"""

import array
import fcntl
import os
import pty
import re
import select
import shlex
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import unittest
from pathlib import Path

import x_display
import zt_e2e
from slow_link import SlowLink

program = None

SIZE_NOTICE_ON_SCREEN = "This program wants a terminal of 80x25"
NO_DEVICE = "zephyrtone: no sound device ("
# A driver that exists in SDL but finds no device on a machine without sound: the notice comes.
NO_DEVICE_ENV = {"SDL_AUDIODRIVER": "alsa"}


def record_output(session):
    """From now on, everything the pane's programs write is appended to a file."""
    path = session.directory / "pane-output"
    subprocess.run(["tmux", "-L", session.socket, "pipe-pane", "-t", "zt", "-O",
                    f"cat >> {path}"], check=True, env=session.env)
    return path


def recorded(path):
    return path.read_bytes() if path.exists() else b""


def to_menu(session):
    session.wait_for_text("Press any key to enter the programme.")
    session.type("x")
    session.wait_for_screen(zt_e2e.MENU)


class PtyRun:
    """The program on a pseudo-terminal of its own (its controlling terminal), everything it
    writes there kept; `after` is shell text run on the same terminal once it has ended."""

    def __init__(self, env, size=(80, 25), after="", link_delay_s=None):
        self.home = Path(tempfile.mkdtemp(prefix="zt-e2e-"))
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", size[1], size[0], 0, 0))
        script = f"{shlex.quote(str(program))}; echo \"status=$?\"; {after}"
        full_env = zt_e2e.clean_environment(self.home)
        full_env.pop("TERM", None)
        full_env.update(env)

        def controlling_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(["sh", "-c", script], stdin=slave, stdout=slave,
                                        stderr=slave, env=full_env, start_new_session=True,
                                        preexec_fn=controlling_terminal)
        os.close(slave)
        self.master = master
        self.link = SlowLink(master, link_delay_s) if link_delay_s is not None else None
        self.output = bytearray()

    def read(self):
        if self.link is not None:
            return self.link.text()
        while True:
            ready, _, _ = select.select([self.master], [], [], 0)
            if not ready:
                break
            try:
                data = os.read(self.master, 4096)
            except OSError:
                break
            if not data:
                break
            self.output += data
        return bytes(self.output)

    def send(self, data):
        if self.link is not None:
            self.link.send(data)
        else:
            os.write(self.master, data)

    def wait_for(self, pattern, timeout_s=zt_e2e.DEFAULT_TIMEOUT_S):
        return zt_e2e.poll(lambda: re.search(pattern, self.read()), timeout_s,
                           lambda: f"{pattern!r} never came; got {self.read()[-400:]!r}")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        if self.link is not None:
            self.link.close()
        os.close(self.master)
        shutil.rmtree(self.home, ignore_errors=True)


class Sizes(unittest.TestCase):
    def test_80x24_shows_every_row_in_use_and_never_the_notice(self):
        with zt_e2e.TmuxSession(program, size=(80, 24)) as session:
            output = record_output(session)
            to_menu(session)
            session.type("1")
            session.keys("Enter")
            session.wait_for_text(zt_e2e.PROMPT.strip())
            # Each rejected answer takes three rows: after eight the live prompt is on row 24.
            for count in range(1, 9):
                session.type("x")
                session.keys("Enter")
                zt_e2e.poll(lambda c=count: session.capture().rows.count("Redo from start") == c,
                            zt_e2e.DEFAULT_TIMEOUT_S, lambda: str(session.capture()))
            screen = zt_e2e.poll(
                lambda: (lambda s: s if s.cursor_row == 24 else None)(session.capture()),
                zt_e2e.DEFAULT_TIMEOUT_S, lambda: f"the prompt is not on row 24:\n"
                                                 f"{session.capture()}")
            self.assertEqual(screen.row(24), zt_e2e.PROMPT.rstrip())
            self.assertEqual((screen.cursor_col, screen.cursor_shown), (len(zt_e2e.PROMPT) + 1, True))
            session.type("440")
            session.keys("Enter")
            session.wait_for_text(" 440 Hz")
            session.keys("Escape")
            session.wait_for_screen(zt_e2e.MENU)
            session.type("4")
            session.keys("Enter")
            screen = zt_e2e.assert_ended(self, session, 0)
            self.assertEqual(screen.rows[:6], zt_e2e.MENU_ROWS + ["? 4"])
            self.assertEqual((screen.cursor_row, screen.cursor_col), (7, 1))
            self.assertNotIn(SIZE_NOTICE_ON_SCREEN.encode(), recorded(output))

    def test_60x20_shows_the_notice_and_ends_below_the_output_with_the_notices(self):
        with zt_e2e.TmuxSession(program, size=(60, 20), env=NO_DEVICE_ENV) as session:
            title = session.wait_for_text("Press any key to enter the programme.")
            self.assertFalse(title.contains(SIZE_NOTICE_ON_SCREEN), "nothing is hidden yet")
            session.type("x")
            session.wait_for_text("4 = Exit")
            session.type("2")
            session.keys("Enter")
            # The version history is wider than 60 columns and longer than 19 rows.
            screen = session.wait_for_text("2 = Exit")
            self.assertTrue(screen.row(20).startswith(SIZE_NOTICE_ON_SCREEN), str(screen))
            self.assertEqual((screen.cursor_row, screen.row(screen.cursor_row)), (19, "?"),
                             "the view keeps the prompt's row")
            session.type("2")
            session.keys("Enter")
            screen = zt_e2e.assert_ended(self, session, 0)
            # What the terminal showed stays; the notice row is cleared, and the held notices
            # follow below the last output.
            answer = screen.rows.index("? 2")
            self.assertEqual(screen.rows[answer - 3], "What now?", str(screen))
            told = "".join(screen.rows[answer + 1:screen.cursor_row - 1])
            self.assertTrue(told.startswith(NO_DEVICE), str(screen))
            self.assertIn("zephyrtone: the terminal was 60x20, smaller than the 80x25 screen",
                          told)
            self.assertEqual(told.count("zephyrtone: "), 2, "each notice once")
            self.assertFalse(screen.contains(SIZE_NOTICE_ON_SCREEN), str(screen))

    def test_40x12_keeps_the_line_being_typed_and_its_cursor_in_sight(self):
        with zt_e2e.TmuxSession(program, size=(40, 12)) as session:
            session.wait_for_text("Press any key to enter the programme.")
            session.type("x")
            session.wait_for_text("4 = Exit")
            session.type("1")
            session.keys("Enter")
            # The prompt is 35 columns long: the fifth digit is typed in column 40, and the
            # cursor after it would be in column 41.
            session.wait_for_text("What initial value would you like?")
            session.type("12345")
            screen = zt_e2e.poll(
                lambda: (lambda s: s if "12345" in s.row(1) else None)(session.capture()),
                zt_e2e.DEFAULT_TIMEOUT_S, lambda: str(session.capture()))
            self.assertEqual(screen.row(1), "hat initial value would you like? 12345", str(screen))
            self.assertEqual((screen.cursor_row, screen.cursor_col, screen.cursor_shown),
                             (1, 40, True), str(screen))
            self.assertEqual(screen.row(12), "needs 80x25: 40x12", str(screen))
            # Home: the view starts at column 1 again with the cursor on the first digit.
            session.keys("Home")
            screen = zt_e2e.poll(
                lambda: (lambda s: s if s.row(1).startswith("What") else None)(
                    session.capture()), zt_e2e.DEFAULT_TIMEOUT_S, lambda: str(session.capture()))
            self.assertEqual(screen.row(1), "What initial value would you like? 12345", str(screen))
            self.assertEqual((screen.cursor_col, screen.cursor_shown), (36, True), str(screen))
            session.keys("End")
            session.keys("Enter")
            session.wait_for_text("12345 Hz")

    def test_a_resize_to_a_full_size_takes_the_notice_away(self):
        with zt_e2e.TmuxSession(program, size=(60, 20)) as session:
            session.wait_for_text("Press any key to enter the programme.")
            session.type("x")
            session.wait_for_text("4 = Exit")
            session.type("2")
            session.keys("Enter")
            session.wait_for_text(SIZE_NOTICE_ON_SCREEN)
            session.resize(80, 25)
            # The 60-column view already starts with the title row: wait for the redraw at the
            # new size, which shows the history's lines past column 60.
            screen = zt_e2e.poll(
                lambda: (lambda s: s if s.row(1).startswith("Zephyrtone by")
                         and len(s.row(6)) > 60 else None)(session.capture()),
                zt_e2e.DEFAULT_TIMEOUT_S, lambda: str(session.capture()))
            self.assertFalse(screen.contains(SIZE_NOTICE_ON_SCREEN), str(screen))


class Notices(unittest.TestCase):
    def test_a_notice_from_before_the_first_screen_is_shown_after_the_end(self):
        with zt_e2e.TmuxSession(program, env=NO_DEVICE_ENV) as session:
            to_menu(session)  # the notice did not stay on the screen meanwhile
            session.type("4")
            session.keys("Enter")
            screen = zt_e2e.assert_ended(self, session, 0)
            self.assertEqual(screen.rows[:6], zt_e2e.MENU_ROWS + ["? 4"])
            self.assertTrue(screen.row(7).startswith(NO_DEVICE), str(screen))
            self.assertEqual(sum(row.count("zephyrtone:") for row in screen.rows), 1)
            self.assertEqual(screen.cursor_col, 1)
            self.assertGreater(screen.cursor_row, 7)

    def test_silence_asked_for_is_no_news(self):
        with zt_e2e.TmuxSession(program) as session:  # SDL_AUDIODRIVER=dummy
            to_menu(session)
            session.type("4")
            session.keys("Enter")
            screen = zt_e2e.assert_ended(self, session, 0)
            self.assertEqual(screen, zt_e2e.Screen.of(zt_e2e.MENU_ROWS + ["? 4"], 7, 1, True))

    def test_a_redirected_standard_error_gets_the_notice_at_once(self):
        with zt_e2e.TmuxSession(program, env=NO_DEVICE_ENV,
                                command_prefix="exec 2> \"$(dirname \"$0\")/stderr\"; ") as session:
            session.wait_for_text("Press any key to enter the programme.")
            # Written before the first screen, while the program still runs.
            path = Path(session.directory) / "stderr"
            self.assertTrue(zt_e2e.poll(lambda: recorded(path).startswith(NO_DEVICE.encode()),
                                        zt_e2e.DEFAULT_TIMEOUT_S, lambda: recorded(path)))
            session.type("x")
            session.wait_for_screen(zt_e2e.MENU)
            session.type("4")
            session.keys("Enter")
            screen = zt_e2e.assert_ended(self, session, 0)
            self.assertEqual(screen, zt_e2e.Screen.of(zt_e2e.MENU_ROWS + ["? 4"], 7, 1, True))
            self.assertEqual(recorded(path).count(b"zephyrtone:"), 1)


class Breaks(unittest.TestCase):
    def test_a_break_from_redirected_input_leaves_the_cursor_behind_it(self):
        with zt_e2e.TmuxSession(program, stdin_bytes=b"x12\x03") as session:
            screen = zt_e2e.assert_ended(self, session, 0)
            rows = [n for n, row in enumerate(screen.rows, 1) if row.endswith("*Break*")]
            self.assertEqual(len(rows), 1, str(screen))
            self.assertEqual((screen.cursor_row, screen.cursor_col),
                             (rows[0], len(screen.row(rows[0])) + 1), str(screen))


class Kinds(unittest.TestCase):
    def test_dumb_is_refused_with_one_line_and_nothing_else(self):
        run = PtyRun({"TERM": "dumb"})
        try:
            run.wait_for(rb"status=\d+")
            data = run.read()
            self.assertEqual(data, b"zephyrtone: this terminal (TERM=dumb) cannot place the "
                                   b"cursor; zephyrtone needs a full-screen terminal\r\n"
                                   b"status=1\r\n")
        finally:
            run.close()

    def test_each_term_gets_its_kinds_modes_and_an_unknown_one_none_of_xterms(self):
        keypad, local = b"\x1b[?1h\x1b=", b"\x1b[?1l\x1b>"
        grey, own = b"\x1b]12;rgb:aa/aa/aa\x1b\\", b"\x1b]112\x1b\\"
        cases = [
            ({}, keypad + grey, own + local),
            ({"TERM": "vt-unknown"}, keypad + grey, own + local),
            ({"TERM": "st-256color"}, keypad + grey, b"\x1b]104;256\x1b\\" + local),
            ({"TERM": "xterm-256color"}, keypad + b"\x1b[?1036s\x1b[?1036h" + grey,
             own + b"\x1b[?1036r" + local),
        ]
        for env, set_modes, reset_modes in cases:
            with self.subTest(env=env):
                run = PtyRun(env)
                try:
                    run.wait_for(rb"Press any key")
                    run.send(b"x")
                    run.wait_for(rb"4 = Exit")
                    run.send(b"4\r")
                    run.wait_for(rb"status=0")
                    data = run.read()
                    self.assertTrue(data.startswith(set_modes + b"\x1b[?25l"), data[:60])
                    end = data[data.rindex(b"4 = Exit"):]
                    self.assertIn(b"\x1b[0m\x1b[0 q" + reset_modes + b"\x1b[?25h", end)
                    if b"1036" not in set_modes:
                        self.assertNotIn(b"1036", data)
                finally:
                    run.close()

    def test_linux_console_cursor_shapes(self):
        with zt_e2e.TmuxSession(program, term="linux") as session:
            output = record_output(session)
            to_menu(session)
            session.keys("Insert")
            session.keys("Insert")
            session.type("4")
            session.keys("Enter")
            zt_e2e.assert_ended(self, session, 0)
            data = zt_e2e.poll(lambda: (lambda d: d if b"\x1b[?0c\x1b[?25h" in d else None)(
                recorded(output)), zt_e2e.DEFAULT_TIMEOUT_S, lambda: recorded(output)[-200:])
            shapes = re.findall(rb"\x1b\[\?([0-9])c", data)
            # Overwrite (underline) first, insert (lower half), overwrite again; the default at
            # the end.
            self.assertEqual(shapes[0], b"2", shapes)
            self.assertIn(b"4", shapes)
            self.assertEqual(shapes[shapes.index(b"4") + 1], b"2", shapes)
            self.assertEqual(shapes[-1], b"0", shapes)
            self.assertNotRegex(data, rb"\x1b\[[0-9]* q", "DECSCUSR, which the console ignores")
            self.assertNotIn(b"1036", data)


class Signals(unittest.TestCase):
    def test_every_terminating_signal_gives_the_terminal_back(self):
        cases = [signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM,
                 signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU, signal.SIGPWR,
                 signal.SIGRTMIN + 3]

        def run(number):
            # No core files: QUIT and XCPU dump core by default.
            with zt_e2e.TmuxSession(program, command_prefix="ulimit -c 0; ") as session:
                output = record_output(session)
                to_menu(session)
                session.keys("Insert")
                session.type("3")
                session.wait_for_text("? 3")
                os.kill(session.program_pid(), number)
                screen = zt_e2e.assert_ended(self, session, 128 + number)
                # The wrapper shell names the signal behind the program's last output.
                self.assertEqual(screen.rows[:5], zt_e2e.MENU_ROWS, str(screen))
                self.assertTrue(screen.row(6).startswith("? 3"), str(screen))
                # The insert shape was on; the default shape and the cursor come back after it.
                zt_e2e.poll(lambda: recorded(output).rfind(zt_e2e.RESTORE_IN_TMUX) >
                            recorded(output).rfind(b"\x1b[1 q") >= 0,
                            zt_e2e.DEFAULT_TIMEOUT_S, lambda: recorded(output)[-200:])

        failures = zt_e2e.run_in_parallel([lambda n=n: run(n) for n in cases])
        for number, failure in zip(cases, failures):
            with self.subTest(signal=number):
                if failure is not None:
                    raise failure


class JobControl(zt_e2e.TmuxSession):
    """An interactive shell with job control in the pane; the program is started from it."""

    def start(self):
        config = self.directory / "tmux.conf"
        config.write_text(f"set -g default-terminal {self.term}\nset -g status off\n"
                          "set -g history-limit 0\n")
        self._tmux("-f", str(config), "new-session", "-d", "-x", "80", "-y", "25", "-s", "zt",
                   "bash --norc --noprofile -i")
        self.started = True


def pane_settings(session):
    fd = os.open(session.pane_tty(), os.O_RDONLY | os.O_NOCTTY)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def samples_from(path, offset):
    data = Path(path).read_bytes()[offset:]
    data = data[:len(data) // 2 * 2]
    return array.array("h", data)


class Stops(unittest.TestCase):
    def test_a_stop_gives_the_terminal_back_and_fg_takes_it_again(self):
        with JobControl(program, wav=True) as session:
            session.wait_for_text("bash-")
            d = shlex.quote(str(session.directory))
            session.type(f"stty -g > {d}/stty-before; clear")
            session.keys("Enter")
            zt_e2e.poll(lambda: session.capture().row(2) == "", zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: str(session.capture()))
            # The program alone, not in a list: bash would go on with the rest of a list once
            # its first command stops.
            session.type(shlex.quote(str(program)))
            session.keys("Enter")
            zt_e2e.enter_generator(session, "440")
            shown = session.wait_for_text(" 440 Hz")
            pid = session.program_pid()

            os.kill(pid, signal.SIGTSTP)
            zt_e2e.poll(lambda: Path(f"/proc/{pid}/stat").read_text().split(")")[1].split()[0]
                        == "T", zt_e2e.DEFAULT_TIMEOUT_S, lambda: "the program did not stop")
            stopped = session.wait_for_text("Stopped")
            self.assertTrue(stopped.cursor_shown, str(stopped))
            # The recording does not grow while the process is stopped: it is silent.
            session.type(f"stty -g > {d}/stty-stopped")
            session.keys("Enter")
            path = Path(session.directory) / "stty-stopped"
            zt_e2e.poll(path.exists, zt_e2e.DEFAULT_TIMEOUT_S, lambda: "no stty")
            zt_e2e.poll(lambda: path.read_text().strip(), zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: "empty stty")
            self.assertEqual(path.read_text().strip(),
                             (Path(session.directory) / "stty-before").read_text().strip())

            size_at_fg = session.wav.stat().st_size
            session.type("fg")
            session.keys("Enter")
            # Drawn again from the grid, exactly as it was.
            session.wait_for_screen(shown)
            settings = pane_settings(session)
            self.assertEqual(settings[3] & (termios.ECHO | termios.ICANON | termios.ISIG), 0,
                             "raw mode again after fg")
            # The tone sounds again: a square wave's full swings after the continue.
            louder = zt_e2e.poll(
                lambda: (lambda s: s if len(s) > 9600 and max(s) > 3000 and min(s) < -3000
                         else None)(samples_from(session.wav, size_at_fg)),
                zt_e2e.DEFAULT_TIMEOUT_S, lambda: "no tone after fg")
            self.assertTrue(louder)

            session.keys("C-z")  # a key for the program, not a stop
            session.keys("Escape")
            session.wait_for_screen(zt_e2e.MENU)
            # Stopped while it waits for a key: fg draws the menu again with no key pressed.
            os.kill(pid, signal.SIGTSTP)
            session.wait_for_text("Stopped")
            session.type("fg")
            session.keys("Enter")
            session.wait_for_screen(zt_e2e.MENU)
            session.type("4")
            session.keys("Enter")
            session.wait_for_text("bash-")
            session.type(f"echo $? > {d}/status.tmp; stty -g > {d}/stty-after; "
                         f"mv {d}/status.tmp {d}/status")
            session.keys("Enter")
            self.assertEqual(session.wait_for_exit(), 0)
            before, after = session.terminal_settings()
            self.assertEqual(before, after)


class SlowLinks(unittest.TestCase):
    def test_no_byte_from_the_terminal_is_left_for_the_shell(self):
        # After the end the next reader takes whatever the terminal still sends for a second.
        reader = ("stty -icanon -echo min 0 time 10; "
                  "printf 'left=%s.\\n' \"$(dd bs=1 count=64 2>/dev/null | od -An -tx1 | tr -d ' \\n')\"")
        run = PtyRun({"TERM": "xterm-256color"}, after=reader, link_delay_s=0.150)
        try:
            run.wait_for(rb"Press any key")
            run.send(b"x")
            run.wait_for(rb"4 = Exit")
            run.send(b"4\r")
            run.wait_for(rb"status=0")
            found = run.wait_for(rb"left=([0-9a-f]*)\.", timeout_s=zt_e2e.DEFAULT_TIMEOUT_S)
            self.assertEqual(found.group(1), b"", "bytes from the terminal reached the shell")
            self.assertEqual(run.link.queries, 0, "a query was sent")
            end = run.read()[run.read().index(b"status=0"):]
            self.assertNotIn(b"1;2c", end)
        finally:
            run.close()


class RealXterm(unittest.TestCase):
    """xterm itself, on a virtual X server, driven by xdotool."""

    def setUp(self):
        x_display.require_x_tools(self, "xterm")
        self.server = x_display.XServer()
        if self.server.display is None:
            self.skipTest("no X server could be started (Xvfb failed)")
        self.display = self.server.display
        self.directory = Path(tempfile.mkdtemp(prefix="zt-xterm-"))

    def tearDown(self):
        self.server.close()
        shutil.rmtree(self.directory, ignore_errors=True)

    def test_alt_letter_is_the_key_tables_bell_at_a_prompt(self):
        d = self.directory
        wrapper = d / "run.sh"
        wrapper.write_text(f"stty -g > {d}/stty-before\n"
                           f"{shlex.quote(str(program))}\n"
                           f"echo $? > {d}/status.tmp\n"
                           f"stty -g > {d}/stty-after\n"
                           f"mv {d}/status.tmp {d}/status\n")
        env = zt_e2e.clean_environment(d, extra={"DISPLAY": self.display})
        # xterm's own defaults: eightBitInput on, metaSendsEscape off, as a user gets them.
        xterm = subprocess.Popen(["xterm", "-xrm", "XTerm*eightBitInput: true",
                                  "-xrm", "XTerm*metaSendsEscape: false", "-geometry", "80x25",
                                  "-title", "zt-xterm", "-l", "-lf", str(d / "log"),
                                  "-e", "sh", str(wrapper)], env=env, cwd=d,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            def xdotool(*args):
                return subprocess.run(["xdotool", *args], env=env, capture_output=True,
                                      text=True, timeout=zt_e2e.DEFAULT_TIMEOUT_S)

            window = zt_e2e.poll(lambda: xdotool("search", "--name", "zt-xterm").stdout.split(),
                                 zt_e2e.DEFAULT_TIMEOUT_S, lambda: "no xterm window")[0]
            log = d / "log"
            zt_e2e.poll(lambda: b"Press any key" in recorded(log), zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: recorded(log)[-200:])
            xdotool("windowfocus", "--sync", window)
            xdotool("type", "--window", window, "x")
            zt_e2e.poll(lambda: b"4 = Exit" in recorded(log), zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: recorded(log)[-200:])
            before = len(recorded(log))
            xdotool("key", "--window", window, "alt+a")
            # The bell: Alt-A is an extended key that the line editor answers with BEL.
            zt_e2e.poll(lambda: b"\x07" in recorded(log)[before:], zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: f"no bell; sent {recorded(log)[before:]!r}")
            xdotool("type", "--window", window, "4")
            xdotool("key", "--window", window, "Return")
            zt_e2e.poll(lambda: (d / "status").exists(), zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: f"no end; sent {recorded(log)[-200:]!r}")
            self.assertEqual((d / "status").read_text().strip(), "0")
            after_alt = recorded(log)[before:]
            self.assertNotIn("á".encode(), after_alt, "Alt-a typed a letter")
            # The answer follows the prompt "? " directly: nothing was put before it.
            self.assertRegex(after_alt, rb"\x1b\[6;3H(\x1b\[[0-9;]*m)?4")
            self.assertEqual((d / "stty-before").read_text(), (d / "stty-after").read_text())
            self.assertIn(b"\x1b[?1036r", after_alt)
        finally:
            xterm.terminate()
            xterm.wait()


if __name__ == "__main__":
    program = zt_e2e.program_from_argv()
    unittest.main()
