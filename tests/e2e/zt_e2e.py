"""Drives the real build/zephyrtone for the end-to-end tests.

Two ways to run it:
- TmuxSession: in a tmux pane of exactly 80x25 on a private server (tmux -L), with a clean
  environment; keys go in with send-keys, the whole screen and the cursor come out with
  capture-pane and display. A wrapper shell records the exit status and the terminal's
  settings before and after, then keeps the pane (and the last screen) alive.
- run_redirected: standard input and output redirected, no terminal at all; exact bytes out.

Cases may be data folders under cases/ (see Case): keys to send, screens to expect, the
bytes expected on standard output and the exit status.

Every wait polls with a deadline; nothing sleeps for a fixed time to let the program catch up.
"""

import concurrent.futures
import itertools
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

COLUMNS = 80
ROWS = 25
CASES_DIR = Path(__file__).resolve().parent / "cases"
POLL_INTERVAL_S = 0.02
# Generous: the whole suite runs in parallel with the unit tests and the sanitizer builds.
DEFAULT_TIMEOUT_S = 10.0

# What every way out sends a tmux pane (TERM=tmux-256color) after the last screen: the default
# cursor shape, the terminal's own cursor colour, the keypad's normal mode, the cursor shown.
RESTORE_IN_TMUX = b"\x1b[0 q\x1b]112\x1b\\\x1b[?1l\x1b>\x1b[?25h"

_session_numbers = itertools.count()
_session_lock = threading.Lock()


def program_from_argv():
    """The program under test: the one argument that ctest passes, made absolute."""
    if len(sys.argv) < 2:
        raise SystemExit(f"usage: {sys.argv[0]} path/to/zephyrtone [unittest options]")
    program = Path(sys.argv.pop(1)).resolve()
    if not os.access(program, os.X_OK):
        raise SystemExit(f"not an executable program: {program}")
    return program


def clean_environment(home, wav=None, extra=None):
    """Only what the program needs: no variable of the calling shell leaks in."""
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "HOME": str(home),
        "LANG": "C.UTF-8",
        "SDL_AUDIODRIVER": "dummy",
    }
    if wav is not None:
        env["ZEPHYRTONE_WAV"] = str(wav)
    if extra:
        env.update(extra)
    return env


@dataclass
class Screen:
    """The whole 80x25 screen and the cursor, rows and columns counted from 1."""

    rows: list
    cursor_row: int
    cursor_col: int
    cursor_shown: bool

    @staticmethod
    def of(lines, cursor_row, cursor_col, cursor_shown=False):
        """A screen from its first rows (the rest blank); trailing blanks do not count."""
        if len(lines) > ROWS:
            raise ValueError(f"{len(lines)} rows given, the screen has {ROWS}")
        for line in lines:
            if len(line) > COLUMNS:
                raise ValueError(f"row wider than {COLUMNS}: {line!r}")
        rows = [line.rstrip(" ") for line in lines] + [""] * (ROWS - len(lines))
        return Screen(rows, cursor_row, cursor_col, cursor_shown)

    def row(self, number):
        return self.rows[number - 1]

    def contains(self, text):
        return any(text in row for row in self.rows)

    def __str__(self):
        shown = "shown" if self.cursor_shown else "hidden"
        body = "\n".join(f"{n:2}|{row}" for n, row in enumerate(self.rows, 1))
        return f"cursor {self.cursor_row},{self.cursor_col} {shown}\n{body}"


MENU_ROWS = ["What would you like to do?", "1 = Start the Zephyrtone", "2 = About the Zephyrtone",
             "3 = Learn the controls", "4 = Exit"]
# The main menu waiting for its answer, the cursor after "? ".
MENU = Screen.of(MENU_ROWS + ["? "], 6, 3, True)
PROMPT = "What initial value would you like? "


def enter_generator(session, start, from_title=True):
    """Answer "1" at the menu (reached from the title screen) and type the start value."""
    if from_title:
        session.wait_for_text("Press any key to enter the programme.")
        session.type("x")
    session.wait_for_screen(MENU)
    session.type("1")
    session.keys("Enter")
    session.wait_for_screen(Screen.of([PROMPT], 1, len(PROMPT) + 1, True))
    session.type(start)
    session.keys("Enter")


def assert_ended(test, session, status):
    """The program in `session` ended with `status` and gave the terminal back: its settings as
    they were before the start and the cursor shown. Returns the screen after the end."""
    test.assertEqual(session.wait_for_exit(), status)
    before, after = session.terminal_settings()
    test.assertEqual(before, after, "terminal settings not restored")
    screen = session.capture()
    test.assertTrue(screen.cursor_shown, f"cursor hidden after the end:\n{screen}")
    return screen


def screen_difference(expected, actual):
    """The rows and cursor that differ, for a failure message."""
    lines = []
    for n, (want, got) in enumerate(zip(expected.rows, actual.rows), 1):
        if want != got:
            lines.append(f"row {n}: want {want!r}\n        got  {got!r}")
    want_cursor = (expected.cursor_row, expected.cursor_col, expected.cursor_shown)
    got_cursor = (actual.cursor_row, actual.cursor_col, actual.cursor_shown)
    if want_cursor != got_cursor:
        lines.append(f"cursor (row, col, shown): want {want_cursor}, got {got_cursor}")
    return "\n".join(lines)


class TimeoutFailure(AssertionError):
    pass


def poll(condition, timeout_s, describe):
    """Calls condition() until it gives a true value, or fails after timeout_s."""
    deadline = time.monotonic() + timeout_s
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutFailure(f"after {timeout_s} s: {describe()}")
        time.sleep(POLL_INTERVAL_S)


class ScreenWaits:
    """Waits on a screen that `self.capture()` reads (None while there is none yet), for the
    terminal's pane and the browser's page alike."""

    def wait_for_screen(self, expected, timeout_s=DEFAULT_TIMEOUT_S):
        """Waits until the whole screen and the cursor are exactly `expected`."""
        last = [None]

        def matches():
            last[0] = self.capture()
            return last[0] == expected

        def describe():
            if last[0] is None:
                return "nothing shows a screen"
            return (f"the screen is not as expected:\n{screen_difference(expected, last[0])}"
                    f"\n--- screen:\n{last[0]}")

        poll(matches, timeout_s, describe)
        return last[0]

    def wait_for_text(self, text, timeout_s=DEFAULT_TIMEOUT_S):
        """Waits until some row shows `text`; returns that screen."""
        last = [None]

        def shown():
            last[0] = self.capture()
            return last[0] is not None and last[0].contains(text)

        poll(shown, timeout_s, lambda: f"{text!r} never shown; screen:\n{last[0]}")
        return last[0]


class TmuxSession(ScreenWaits):
    """The program in a detached 80x25 tmux pane of its own private server."""

    def __init__(self, program, wav=None, redirect_stdout=False, stdin_bytes=None, env=None,
                 term="tmux-256color", size=(COLUMNS, ROWS), command_prefix="", args=()):
        self.program = Path(program)
        self.args = list(args)
        self.directory = Path(tempfile.mkdtemp(prefix="zt-e2e-"))
        with _session_lock:
            number = next(_session_numbers)
        self.socket = f"zt-e2e-{os.getpid()}-{number}"
        self.wav = self.directory / "capture.wav" if wav is True else wav
        self.stdout_path = self.directory / "stdout" if redirect_stdout else None
        self.stdin_path = None
        if stdin_bytes is not None:
            self.stdin_path = self.directory / "stdin"
            self.stdin_path.write_bytes(stdin_bytes)
        self.env = clean_environment(self.directory, self.wav, env)
        self.term = term
        self.size = size
        # Put before the program's path in the wrapper (a launcher, an environment change).
        self.command_prefix = command_prefix
        self.started = False

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def _tmux(self, *args, check=True):
        result = subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True,
                                env=self.env, timeout=DEFAULT_TIMEOUT_S)
        if check and result.returncode != 0:
            raise AssertionError(f"tmux {' '.join(args)} failed: {result.stderr.decode()}")
        return result.stdout.decode("utf-8", errors="replace")

    def start(self):
        config = self.directory / "tmux.conf"
        config.write_text(f"set -g default-terminal {self.term}\n"
                          "set -g status off\n"
                          "set -g history-limit 0\n")
        command = " ".join([self.command_prefix + shlex.quote(str(self.program)),
                            *(shlex.quote(arg) for arg in self.args)])
        if self.stdin_path is not None:
            command += f" < {shlex.quote(str(self.stdin_path))}"
        if self.stdout_path is not None:
            command += f" > {shlex.quote(str(self.stdout_path))}"
        d = shlex.quote(str(self.directory))
        # The pane stays after the program ends, so its last screen and cursor can be read.
        wrapper = self.directory / "run.sh"
        wrapper.write_text(f"stty -g > {d}/stty-before\n"
                           f"{command}\n"
                           f"echo $? > {d}/status.tmp\n"
                           f"stty -g > {d}/stty-after\n"
                           f"mv {d}/status.tmp {d}/status\n"
                           "exec sleep 100000\n")
        self._tmux("-f", str(config), "new-session", "-d", "-x", str(self.size[0]), "-y",
                   str(self.size[1]), "-s", "zt", "sh", str(wrapper))
        self.started = True

    def close(self):
        if self.started:
            self._tmux("kill-server", check=False)
            self.started = False
            # A killed server leaves its socket behind; the name is this session's alone.
            socket_path = Path(f"/tmp/tmux-{os.getuid()}") / self.socket
            socket_path.unlink(missing_ok=True)
        shutil.rmtree(self.directory, ignore_errors=True)

    # Keys

    def type(self, text):
        """Types the characters of `text` literally."""
        if text:
            self._tmux("send-keys", "-t", "zt", "-l", "--", text)

    def keys(self, *names):
        """Presses keys by tmux's names: Enter, Escape, Up, F1, C-c, BSpace, ..."""
        self._tmux("send-keys", "-t", "zt", *names)

    def send_bytes(self, data):
        """Sends raw bytes to the terminal, as a terminal's input would bring them."""
        self._tmux("send-keys", "-t", "zt", "-H", *(f"{b:02x}" for b in data))

    # Screen

    def capture(self):
        text = self._tmux("capture-pane", "-p", "-N", "-t", "zt")
        lines = text.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        cursor = self._tmux("display", "-p", "-t", "zt",
                            "#{cursor_x} #{cursor_y} #{cursor_flag}").split()
        rows = [line.rstrip(" ") for line in lines[:max(ROWS, self.size[1])]]
        rows += [""] * (ROWS - len(rows))
        return Screen(rows, int(cursor[1]) + 1, int(cursor[0]) + 1, cursor[2] == "1")

    def capture_attributes(self):
        """The screen with its colours as SGR sequences (capture-pane -e)."""
        return self._tmux("capture-pane", "-p", "-e", "-N", "-t", "zt")

    # The process and its terminal

    def pane_pid(self):
        """The wrapper shell's process."""
        return int(self._tmux("display", "-p", "-t", "zt", "#{pane_pid}").strip())

    def pane_tty(self):
        """The path of the pane's terminal, such as /dev/pts/3."""
        return self._tmux("display", "-p", "-t", "zt", "#{pane_tty}").strip()

    def program_pid(self, executable=None, timeout_s=DEFAULT_TIMEOUT_S):
        """The process below the wrapper shell that runs `executable` (the program, unless a
        launcher given as the program starts it)."""
        executable = Path(executable or self.program).resolve()
        shell = self.pane_pid()

        def find():
            below = [shell]
            while below:
                parent = below.pop()
                try:
                    children = Path(f"/proc/{parent}/task/{parent}/children").read_text()
                except OSError:
                    continue
                for pid in map(int, children.split()):
                    try:
                        if Path(f"/proc/{pid}/exe").resolve() == executable:
                            return pid
                    except OSError:
                        continue
                    below.append(pid)
            return None

        return poll(find, timeout_s, lambda: f"no child of the shell {shell} runs {executable}")

    def resize(self, columns, rows):
        """Resizes the window; the pane's process group gets SIGWINCH."""
        self._tmux("resize-window", "-t", "zt", "-x", str(columns), "-y", str(rows))

    def kill_pane(self):
        """Kills the pane, as a terminal window closes: its terminal hangs up under the
        program and the server, left without a session, ends."""
        self._tmux("kill-pane", "-t", "zt")

    # The end

    def exit_status(self):
        """The program's exit status, or None while it runs."""
        path = self.directory / "status"
        return int(path.read_text()) if path.exists() else None

    def wait_for_exit(self, timeout_s=DEFAULT_TIMEOUT_S):
        poll(lambda: self.exit_status() is not None, timeout_s,
             lambda: f"the program did not end; screen:\n{self.capture()}")
        return self.exit_status()

    def terminal_settings(self):
        """`stty -g` before the program started and after it ended."""
        return ((self.directory / "stty-before").read_text().strip(),
                (self.directory / "stty-after").read_text().strip())

    def stdout_bytes(self):
        return self.stdout_path.read_bytes() if self.stdout_path.exists() else b""

    def wav_size(self):
        return self.wav.stat().st_size if self.wav is not None and self.wav.exists() else 0


@dataclass
class Redirected:
    status: int
    stdout: bytes
    stderr: bytes
    seconds: float


def run_redirected(program, stdin_bytes, wav=None, env=None, timeout_s=30.0):
    """Runs the program with standard input and output redirected and no terminal at all
    (a session of its own has no /dev/tty), so the display lives in memory only."""
    home = Path(tempfile.mkdtemp(prefix="zt-e2e-"))
    try:
        started = time.monotonic()
        result = subprocess.run([str(program)], input=stdin_bytes, capture_output=True,
                                env=clean_environment(home, wav, env), timeout=timeout_s,
                                start_new_session=True)
        return Redirected(result.returncode, result.stdout, result.stderr,
                          time.monotonic() - started)
    finally:
        shutil.rmtree(home, ignore_errors=True)


# Data cases

def parse_screen(text):
    """A screen file: a first line "@cursor ROW COL shown|hidden", then the rows from row 1
    (missing rows are blank)."""
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    head = lines[0].split()
    if len(head) != 4 or head[0] != "@cursor" or head[3] not in ("shown", "hidden"):
        raise ValueError(f"a screen file starts with '@cursor ROW COL shown|hidden': {lines[0]}")
    return Screen.of(lines[1:], int(head[1]), int(head[2]), head[3] == "shown")


@dataclass
class Case:
    """A folder of files:
    - keys: one step a line, "VERB ARGUMENT"; # starts a comment line:
        type TEXT     the characters of TEXT (everything after the one space)
        key NAMES     keys by tmux's names (Enter, Escape, Up, F1, C-c, ...)
        hex HH ...    raw bytes from the terminal
        wait TEXT     until some row shows TEXT
        expect FILE   until the screen is exactly the screen file FILE of this folder
    - screen: the screen at the end (after the exit when there is a status file);
    - stdin: the bytes of a redirected standard input (instead of keys, no terminal);
    - stdout: the exact bytes expected on the redirected standard output;
    - status: the exit status.
    """

    name: str
    folder: Path
    steps: list = field(default_factory=list)
    screen: Screen = None
    stdin: bytes = None
    stdout: bytes = None
    status: int = None

    @staticmethod
    def load(folder):
        folder = Path(folder)
        case = Case(folder.name, folder)
        if (folder / "keys").exists():
            for line in (folder / "keys").read_text().split("\n"):
                if not line.strip() or line.startswith("#"):
                    continue
                verb, _, argument = line.partition(" ")
                if verb not in ("type", "key", "hex", "wait", "expect"):
                    raise ValueError(f"{folder}/keys: unknown step {line!r}")
                case.steps.append((verb, argument))
        if (folder / "screen").exists():
            case.screen = parse_screen((folder / "screen").read_text())
        if (folder / "stdin").exists():
            case.stdin = (folder / "stdin").read_bytes()
        if (folder / "stdout").exists():
            case.stdout = (folder / "stdout").read_bytes()
        if (folder / "status").exists():
            case.status = int((folder / "status").read_text())
        return case


def run_tmux_case(program, case):
    """Sends the case's keys and checks its screens, exit status and the terminal's settings;
    raises AssertionError naming the case and the step."""
    with TmuxSession(program) as session:
        for number, (verb, argument) in enumerate(case.steps, 1):
            try:
                if verb == "type":
                    session.type(argument)
                elif verb == "key":
                    session.keys(*argument.split())
                elif verb == "hex":
                    session.send_bytes(bytes.fromhex(argument))
                elif verb == "wait":
                    session.wait_for_text(argument)
                elif verb == "expect":
                    session.wait_for_screen(parse_screen((case.folder / argument).read_text()))
            except AssertionError as failure:
                raise AssertionError(f"{case.name}, step {number} ({verb} {argument}): "
                                     f"{failure}") from None
        if case.status is not None:
            try:
                status = session.wait_for_exit()
            except AssertionError as failure:
                raise AssertionError(f"{case.name}: {failure}") from None
            if status != case.status:
                raise AssertionError(f"{case.name}: exit status {status}, want {case.status}")
            before, after = session.terminal_settings()
            if before != after:
                raise AssertionError(f"{case.name}: terminal settings not restored:\n"
                                     f"before {before}\nafter  {after}")
        if case.screen is not None:
            try:
                session.wait_for_screen(case.screen)
            except AssertionError as failure:
                raise AssertionError(f"{case.name}, final screen: {failure}") from None


def run_redirected_case(program, case):
    result = run_redirected(program, case.stdin)
    problems = []
    if case.stdout is not None and result.stdout != case.stdout:
        problems.append(f"standard output differs:\nwant {case.stdout!r}\ngot  {result.stdout!r}")
    if case.status is not None and result.status != case.status:
        problems.append(f"exit status {result.status}, want {case.status}")
    if problems:
        raise AssertionError(f"{case.name}: " + "\n".join(problems) +
                             f"\nstandard error: {result.stderr!r}")


def run_case(program, case):
    if case.stdin is not None:
        run_redirected_case(program, case)
    else:
        run_tmux_case(program, case)


def run_in_parallel(jobs, workers=4):
    """Runs the callables a few at a time, each against a tmux server of its own; returns
    their exceptions (None for success) in order, so that every case reports."""

    def run(job):
        try:
            job()
        except Exception as failure:  # reported by the caller, one subTest per job
            return failure
        return None

    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(run, jobs))


def cases_named(prefix):
    """The case folders whose names start with `prefix`, in name order."""
    return [Case.load(folder) for folder in sorted(CASES_DIR.glob(prefix + "*"))
            if folder.is_dir()]


def vm_rss_kib(pid):
    """The resident set of a running process in KiB (VmRSS of /proc/PID/status)."""
    for line in Path(f"/proc/{pid}/status").read_text().split("\n"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise ValueError(f"no VmRSS for process {pid}")
