"""Every way out of the program: menu answers, the break, error reports, the end of redirected
input, SIGTERM, SIGHUP, SIGINT and fatal signals.

Usage: python3 test_ways_out.py path/to/zephyrtone

Each end is checked at the boundary: the screen (tmux at 80x25) or the exact bytes of the
redirected standard output, the exit status, and the terminal's settings (`stty -g`) before
and after, which must be equal; the cursor must be shown again.
"""

import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import zt_e2e

program = None
SOURCE_DIR = Path(__file__).resolve().parents[2]

MENU_ROWS = [
    "What would you like to do?",
    "1 = Start the Zephyrtone",
    "2 = About the Zephyrtone",
    "3 = Learn the controls",
    "4 = Exit",
]
HIT_ANY_KEY = "Hit any key to return to system"
REPORT = re.compile(r"(?P<message>.+) in module ZEPHYR   at address "
                    r"(?P<segment>[0-9A-F]{4}):(?P<offset>[0-9A-F]{4})")
# The closing key wait's delay is a quarter second: a key sent sooner than this after the
# break was typed cannot have come after the delay.
CLOSING_DELAY_S = 0.25
# What the wrapper shell writes when its child dies by a signal.
SHELL_SIGNAL_WORDS = ("Terminated", "Hangup", "Segmentation fault", "Aborted")
# How long a wait must still be waiting to count as not ended by a key.
STILL_WAITING_S = 1.0


def segment_of(base_name):
    """The location's segment for a source file: FNV-1a of its base name folded to 16 bits."""
    value = 2166136261
    for byte in base_name.encode():
        value = ((value ^ byte) * 16777619) & 0xFFFFFFFF
    return (value >> 16) ^ (value & 0xFFFF)


def source_line_at(segment, offset):
    """The line of the program's own code that a location names, or None."""
    for path in sorted(SOURCE_DIR.glob("*/*.cpp")):
        if segment_of(path.name) == segment:
            lines = path.read_text().split("\n")
            if 1 <= offset <= len(lines):
                return f"{path.parent.name}/{path.name}:{offset}", lines[offset - 1]
    return None


def program_pid(session):
    """The program's process: the child of the pane's wrapper shell."""
    def find():
        shell = subprocess.run(["tmux", "-L", session.socket, "display", "-p", "-t", "zt",
                                "#{pane_pid}"], capture_output=True, text=True,
                               env=session.env).stdout.strip()
        if not shell:
            return None
        children = Path(f"/proc/{shell}/task/{shell}/children")
        pids = children.read_text().split() if children.exists() else []
        for pid in pids:
            try:
                if Path(f"/proc/{pid}/exe").resolve() == Path(program):
                    return int(pid)
            except OSError:
                continue
        return None
    return zt_e2e.poll(find, zt_e2e.DEFAULT_TIMEOUT_S, lambda: "the program's process not found")


def check_wav_complete(test, path):
    """The recording is a whole RIFF/WAVE file: both sizes in its header match the file."""
    data = Path(path).read_bytes()
    test.assertEqual(data[0:4], b"RIFF")
    test.assertEqual(struct.unpack_from("<I", data, 4)[0], len(data) - 8, "RIFF size")
    position = 12
    while position + 8 <= len(data):
        chunk, size = struct.unpack_from("<4sI", data, position)
        if chunk == b"data":
            test.assertEqual(size, len(data) - position - 8, "data size")
            return data[position + 8:]
        position += 8 + size + (size & 1)
    test.fail("no data chunk")


def record_output(session):
    """From now on, everything the pane's programs write is appended to a file."""
    path = session.directory / "pane-output"
    subprocess.run(["tmux", "-L", session.socket, "pipe-pane", "-t", "zt", "-O",
                    f"cat >> {path}"], check=True, env=session.env)
    return path


class RecordedSession(zt_e2e.TmuxSession):
    """A session whose pane output is kept in `output`."""

    def start(self):
        super().start()
        self.output = record_output(self)


CURSOR_SHAPE = re.compile(rb"\x1b\[([0-9]*) q")


class TerminalEnds(unittest.TestCase):
    """Ends in tmux with both handles on the terminal, unless a case redirects one."""

    def assert_restored(self, session, status):
        screen = zt_e2e.assert_ended(self, session, status)
        # tmux does not tell the cursor's shape: the last shape the program chose must be the
        # terminal's default (DECSCUSR 0), sent with the rest of the restore.
        output = session.output

        def restored():
            data = output.read_bytes() if output.exists() else b""
            # The shell may add its own words after it ("Terminated").
            end = data.rfind(zt_e2e.RESTORE_IN_TMUX)
            if end < 0 or end < data.rfind(b"\x1b[?25l"):
                return None
            return data[:end + len(b"\x1b[0 q")]

        data = zt_e2e.poll(restored, zt_e2e.DEFAULT_TIMEOUT_S,
                           lambda: "the console's restore never reached the terminal")
        shapes = CURSOR_SHAPE.findall(data)
        self.assertIn(shapes[-1] if shapes else None, (b"0", b""), shapes)
        return screen

    def to_menu(self, session):
        session.wait_for_text("Press any key to enter the programme.")
        session.type("x")
        session.wait_for_text(MENU_ROWS[-1])

    def end_the_wait(self, session):
        """Keys until one ends the closing key wait: one that falls into its delay is dropped.
        Each waits for the end before the next, so that none reaches the shell after it."""
        for _ in range(int(zt_e2e.DEFAULT_TIMEOUT_S / STILL_WAITING_S)):
            session.type("k")
            try:
                return session.wait_for_exit(timeout_s=STILL_WAITING_S)
            except zt_e2e.TimeoutFailure:
                continue
        self.fail("no key ended the closing key wait")

    def test_menu_answers(self):
        # (answer, what the screen then shows) steps, and the cursor at the end.
        ways = [([("4", None)], (7, 1)),
                ([("2", "What now?"), ("2", None)], None),
                ([("3", "What now?"), ("2", None)], None)]
        for steps, cursor in ways:
            with self.subTest(steps=steps), RecordedSession(program) as session:
                self.to_menu(session)
                for answer, next_text in steps:
                    session.type(answer)
                    session.keys("Enter")
                    if next_text is not None:
                        session.wait_for_text(next_text)
                screen = self.assert_restored(session, 0)
                self.assertFalse(screen.contains(HIT_ANY_KEY))
                if cursor is not None:
                    self.assertEqual((screen.cursor_row, screen.cursor_col), cursor)

    def test_break_at_the_menu_prompt(self):
        with RecordedSession(program) as session:
            self.to_menu(session)
            session.type("12")
            session.wait_for_text("? 12")
            session.keys("C-c")
            waiting = session.wait_for_screen(
                zt_e2e.Screen.of(MENU_ROWS + ["? 12*Break*", HIT_ANY_KEY], 7, 32))
            self.assertIsNone(session.exit_status())
            self.end_the_wait(session)
            screen = self.assert_restored(session, 0)
            self.assertEqual(screen.rows, waiting.rows, "the key was shown or the screen moved")
            self.assertEqual((screen.cursor_row, screen.cursor_col), (8, 1))

    def test_keys_typed_before_and_during_the_delay_do_not_end_the_wait(self):
        with RecordedSession(program) as session:
            self.to_menu(session)
            session.type("12")
            session.wait_for_text("? 12")
            broke_at = time.monotonic()
            # Typed with the break, before the message.
            session.send_bytes(b"\x03ab")
            session.wait_for_text(HIT_ANY_KEY)
            session.type("c")
            during_delay = time.monotonic() - broke_at < CLOSING_DELAY_S
            with self.assertRaises(zt_e2e.TimeoutFailure):
                session.wait_for_exit(timeout_s=STILL_WAITING_S)
            if not during_delay:
                print("note: the key meant for the delay came after it", file=sys.stderr)
            self.end_the_wait(session)
            screen = self.assert_restored(session, 0)
            self.assertEqual(screen.row(6), "? 12*Break*")
            self.assertEqual(screen.row(7), HIT_ANY_KEY)

    def test_break_with_standard_output_redirected(self):
        with RecordedSession(program, redirect_stdout=True) as session:
            # The screens' texts go to the file; the echo of typing stays on the terminal.
            def on_stdout(text):
                zt_e2e.poll(lambda: text in session.stdout_bytes(), zt_e2e.DEFAULT_TIMEOUT_S,
                            lambda: f"{text!r} not on standard output: {session.stdout_bytes()!r}")
            on_stdout(b"Press any key to enter the programme.")
            session.type("x")
            on_stdout(b"4 = Exit")
            session.type("12")
            session.wait_for_text("12")
            session.keys("C-c")
            self.assert_restored(session, 0)
            out = session.stdout_bytes()
            self.assertTrue(out.endswith(b"*Break*"), out[-80:])
            self.assertNotIn(HIT_ANY_KEY.encode(), out)

    def test_error_report_with_standard_input_redirected(self):
        with RecordedSession(program, stdin_bytes=b"x12") as session:
            screen = self.assert_restored(session, 1)
            self.assertEqual(screen.rows[:5], MENU_ROWS)
            self.assertTrue(screen.row(6).startswith("? "), screen)
            match = REPORT.fullmatch(screen.row(7))
            self.assertIsNotNone(match, f"no report row:\n{screen}")
            self.assertEqual(match["message"], "Input past end of file")
            self.assertEqual(screen.rows[7:], [""] * 18)
            self.assertEqual((screen.cursor_row, screen.cursor_col), (8, 1))
            self.assertFalse(screen.contains(HIT_ANY_KEY))

    def test_end_of_input_at_a_key_poll(self):
        with RecordedSession(program, stdin_bytes=b"") as session:
            screen = self.assert_restored(session, 0)
            self.assertTrue(screen.contains("Press any key to enter the programme."), screen)
            self.assertFalse(any(REPORT.fullmatch(row) for row in screen.rows), screen)

    def test_no87_is_cleared_by_the_title_screen(self):
        with RecordedSession(program, env={"NO87": " coprocessor ignored"}) as session:
            self.to_menu(session)
            self.assertFalse(session.capture().contains("coprocessor ignored"))
            session.type("4")
            session.keys("Enter")
            self.assert_restored(session, 0)

    def test_signals(self):
        # (signal, where): in the generator a tone sounds; at the prompt the editing cursor
        # is shown in its insert shape; the key wait follows a break.
        cases = [(signal.SIGTERM, "generator"), (signal.SIGHUP, "generator"),
                 (signal.SIGINT, "generator"), (signal.SIGTERM, "prompt"),
                 (signal.SIGHUP, "key wait"), (signal.SIGSEGV, "generator"),
                 (signal.SIGABRT, "prompt")]

        def run(number, where):
            with RecordedSession(program, wav=True) as session:
                self.to_menu(session)
                if where == "generator":
                    session.type("1")
                    session.keys("Enter")
                    session.wait_for_text("What initial value")
                    session.type("440")
                    session.keys("Enter")
                    session.wait_for_text(" 440 Hz")
                elif where == "prompt":
                    session.keys("Insert")
                    session.type("3")
                    session.wait_for_text("? 3")
                else:
                    session.type("3")
                    session.keys("C-c")
                    session.wait_for_text(HIT_ANY_KEY)
                shown = session.capture()
                os.kill(program_pid(session), number)
                screen = self.assert_restored(session, 128 + number)
                # The wrapper shell says how its child died, where the program left the cursor.
                row = screen.cursor_row - 1 if screen.cursor_col > 1 else screen.cursor_row - 2
                kept = list(screen.rows)
                for word in SHELL_SIGNAL_WORDS:
                    if kept[row].endswith(word):
                        kept[row] = kept[row][:-len(word)]
                self.assertEqual(kept, shown.rows, "the last screen was not kept")
                if where == "generator":
                    self.assertTrue(check_wav_complete(self, session.wav), "no tone recorded")

        failures = zt_e2e.run_in_parallel(
            [lambda n=n, w=w: run(n, w) for n, w in cases])
        for (number, where), failure in zip(cases, failures):
            with self.subTest(signal=signal.Signals(number).name, where=where):
                if failure is not None:
                    raise failure


class RedirectedEnds(unittest.TestCase):
    """Ends with standard input and output redirected and no terminal at all."""

    def title_bytes(self):
        result = zt_e2e.run_redirected(program, b"")
        self.assertEqual(result.status, 0)
        return result.stdout

    def test_end_of_input_during_line_input_is_error_62_at_the_prompt_s_call(self):
        for stdin in (b"x12", b"x1\r44"):
            with self.subTest(stdin=stdin):
                first = zt_e2e.run_redirected(program, stdin)
                self.assertEqual(first.status, 1, first)
                match = re.search(rb"\r\n(?P<row>[^\r\n]*)\r\n\Z", first.stdout)
                self.assertIsNotNone(match, first.stdout[-200:])
                report = REPORT.fullmatch(match["row"].decode("cp437"))
                self.assertIsNotNone(report, first.stdout[-200:])
                self.assertEqual(report["message"], "Input past end of file")
                self.assertNotIn(HIT_ANY_KEY.encode(), first.stdout)
                site = source_line_at(int(report["segment"], 16), int(report["offset"], 16))
                self.assertIsNotNone(site, f"the location names no line: {report[0]}")
                self.assertIn("input_item", site[1], f"{site[0]} is not a prompt's call")
                self.assertTrue(site[0].startswith("app/"), site[0])
                again = zt_e2e.run_redirected(program, stdin)
                self.assertEqual(again.stdout, first.stdout, "the location moved between runs")

    def test_end_of_input_at_a_key_poll_is_silent(self):
        title = self.title_bytes()
        self.assertTrue(title.endswith(b"Press any key to enter the programme.\r\n"), title)
        self.assertNotIn(b" in module ", title)

    def test_end_of_input_while_a_tone_sounds(self):
        with tempfile.TemporaryDirectory(prefix="zt-e2e-") as directory:
            wav = Path(directory) / "tone.wav"
            result = zt_e2e.run_redirected(program, b"x1\r440\r", wav=wav)
            self.assertEqual(result.status, 0, result)
            self.assertNotIn(b" in module ", result.stdout)
            # Without a device the recording simply stops where the sound did, possibly
            # before the first tone's first buffer; it must be a whole file all the same.
            check_wav_complete(self, wav)

    def test_break_from_redirected_input(self):
        result = zt_e2e.run_redirected(program, b"x12\x03")
        self.assertEqual(result.status, 0, result)
        self.assertTrue(result.stdout.endswith(b"*Break*"), result.stdout[-80:])
        self.assertNotIn(HIT_ANY_KEY.encode(), result.stdout)

    def test_no87(self):
        title = self.title_bytes()
        for value, shown in (("  notice  here", b"notice  here\r\n"), ("", b""), ("   ", b""),
                             ("x", b"x\r\n")):
            with self.subTest(value=value):
                result = zt_e2e.run_redirected(program, b"", env={"NO87": value})
                self.assertEqual(result.status, 0)
                self.assertEqual(result.stdout, shown + title)


if __name__ == "__main__":
    program = zt_e2e.program_from_argv()
    unittest.main()
