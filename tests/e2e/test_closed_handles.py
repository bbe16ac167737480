"""Standard handles closed at the start behave as the same handles on /dev/null.

Usage: python3 test_closed_handles.py path/to/zephyrtone

The program runs on a pseudo-terminal of its own (its controlling terminal, so /dev/tty opens),
started by a shell that closes some of handles 0, 1 and 2 (`<&-`), and again with those handles
on /dev/null instead; both runs must end alike: the same exit status, the same screen, and the
recording a whole WAV file, and each with the status it owes (0: the user's end, or the end of
input at a key wait). Where standard input is left open the keys go in (any key, then "4"
at the menu); where it is closed or /dev/null the program meets its end at the title's key wait.
"""

import os
import sys
import tempfile
import time
import unittest
from pathlib import Path

import key_latency
import soak_analysis
import zt_e2e

program = None

DEADLINE_S = 10.0
NULL = {0: "0</dev/null", 1: "1>/dev/null", 2: "2>/dev/null"}
CLOSED = {0: "0<&-", 1: "1>&-", 2: "2>&-"}
TITLE_ROW, TITLE = 5, "Press any key to enter the programme."


def wait_for_cursor(pty, shown, describe):
    deadline = time.monotonic() + DEADLINE_S
    with pty.lock:
        while pty.screen.cursor_shown != shown:
            if time.monotonic() > deadline or pty.process.poll() is not None:
                raise AssertionError(describe)
            pty.lock.wait(0.05)


def run(handles, redirections, arguments, home):
    """(exit status, the screen's rows) of one run with `handles` redirected as given."""
    shell = 'exec "$0" "$@" ' + " ".join(redirections[handle] for handle in handles)
    pty = key_latency.PtyRun(program, zt_e2e.clean_environment(home),
                             command=["/bin/sh", "-c", shell, str(program), *arguments])
    try:
        if 0 not in handles and "--help" not in arguments:
            # With standard output on /dev/null the title and the menu go there, and only the
            # line editor's cursor shows that the menu waits.
            wait_for_cursor(pty, False, "the program never set the terminal up")
            if 1 not in handles:
                pty.wait_for(TITLE_ROW, TITLE)
            pty.type(b"x")
            wait_for_cursor(pty, True, "the menu never waited for its answer")
            pty.type(b"4\r")
        status = pty.process.wait(DEADLINE_S)
        pty.reader.join(DEADLINE_S)
        with pty.lock:
            rows = [pty.screen.line(row) for row in range(1, key_latency.ROWS + 1)]
        return status, rows
    finally:
        if pty.process.poll() is None:
            pty.process.kill()
            pty.process.wait()
        os.close(pty.master)


class ClosedHandles(unittest.TestCase):
    def test_a_closed_handle_is_one_on_dev_null(self):
        cases = [
            ((0,), True), ((1,), True), ((2,), True), ((0, 1), True), ((0, 1, 2), True),
            ((1,), False),
        ]
        for handles, recording in cases:
            name = f"{' '.join(map(str, handles))} closed, " + (
                "recording" if recording else "--help")
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="zt-e2e-") as home:
                outcomes = {}
                for kind, redirections in (("closed", CLOSED), ("/dev/null", NULL)):
                    wav = Path(home) / f"{kind.strip('/').replace('/', '-')}.wav"
                    arguments = ["--record", str(wav)] if recording else ["--help"]
                    outcomes[kind] = run(handles, redirections, arguments, home)
                    if recording:
                        problem = soak_analysis.wav_problem(wav)
                        self.assertIsNone(problem, f"{kind}: recording {problem}")
                closed_status, closed_rows = outcomes["closed"]
                null_status, null_rows = outcomes["/dev/null"]
                self.assertEqual(closed_status, null_status, "exit status")
                self.assertEqual(null_status, 0, "exit status on /dev/null")
                self.assertEqual(closed_rows, null_rows, "screen")


if __name__ == "__main__":
    program = zt_e2e.program_from_argv()
    unittest.main(argv=sys.argv)
