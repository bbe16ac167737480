"""Stops, continues and resizes from outside, in any order and at any pace, while the generator
plays.

Usage: python3 test_job_control.py path/to/zephyrtone

1,000 sequences of SIGTSTP, SIGCONT and SIGWINCH, drawn from a fixed seed, go to programs in the
generator, each on a pseudo-terminal of its own as the foreground job of a small shell (the
kernel does not stop a process group that has no parent in its session outside it), many
sequences to each program. The signals of a sequence follow each other back to back or a fraction of a millisecond
to a few milliseconds apart, so that they land at every moment of the program's switch. Where a
sequence waits for a stop to take hold, the process must be stopped with the terminal given back
(its settings as they were, the cursor shown). Every sequence ends with a SIGCONT, after which
the process must be running, with the terminal raw again, the cursor hidden, and the whole
screen drawn again (this side blanks its copy of the screen before each sequence, and the
generator does not change the screen by itself). Each program's last sequence also sends a
terminating signal before its SIGCONT: the program must then end by that signal with the
terminal given back and its recording a whole WAV file.
"""

import concurrent.futures
import os
import random
import signal
import sys
import tempfile
import termios
import time
import unittest
from pathlib import Path

import key_latency
import soak_analysis
import zt_e2e

program = None

SEED = 16003
PROGRAMS = 25
SEQUENCES_PER_PROGRAM = 40
WORKERS = 5
DEADLINE_S = 10.0
VALUE_LINE = " 440 Hz    .44 KHz"
EVENTS = {"TSTP": signal.SIGTSTP, "CONT": signal.SIGCONT, "WINCH": signal.SIGWINCH}
ENDS = [signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1,
        signal.SIGALRM]
# Back to back (a few microseconds apart), within the switch, and between switches.
GAPS_S = [0, 0, 0, 0.0001, 0.0005, 0.002, 0.005]


# The shell: a session of its own on the pseudo-terminal, the program as its foreground job in a
# process group of its own. It tells the program's PID on the descriptor given first and ends as a shell does
# when the job ends: with its status, or 128 + the signal that ended it.
SHELL = """
import os, signal, sys
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
os.set_inheritable(int(sys.argv[1]), False)
job = os.fork()
if job == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpid())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(sys.argv[2], sys.argv[2:])
try:
    os.setpgid(job, job)  # as the job does itself: whichever comes first
except PermissionError:  # the job has started the program already
    pass
os.write(int(sys.argv[1]), str(job).encode())
os.close(int(sys.argv[1]))
_, status = os.waitpid(job, 0)
sys.exit(os.waitstatus_to_exitcode(status) % 256 if os.WIFEXITED(status)
         else 128 + os.WTERMSIG(status))
"""


def process_state(pid):
    """The state letter of /proc/PID/stat: T stopped, Z ended but not yet awaited."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return "gone"
    return text[text.rindex(")") + 2]


def terminal_raw(run):
    # The master's settings are the slave's: the program's terminal as it left it.
    return not termios.tcgetattr(run.master)[3] & termios.ICANON


def wait_until(run, condition, describe):
    deadline = time.monotonic() + DEADLINE_S
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(describe())
        time.sleep(0.002)


def describe(run, sequence, want):
    with run.lock:
        shown = "shown" if run.screen.cursor_shown else "hidden"
        rows = run.screen.line(1)
    raw = "raw" if terminal_raw(run) else "as given back"
    return (f"after {' '.join(sequence)}: want {want}; the process is in state "
            f"{process_state(run.job)}, the terminal {raw}, the cursor {shown}, "
            f"row 1 {rows!r}")


def send(run, rng, sequence, names):
    for name in names:
        sequence.append(name)
        signal.pidfd_send_signal(run.job_handle, EVENTS[name])
        gap = rng.choice(GAPS_S)
        if gap:
            time.sleep(gap)


def check_stopped(run, sequence):
    """A stop that took hold: the terminal given back while the process is stopped."""
    wait_until(run, lambda: process_state(run.job) == "T",
               lambda: describe(run, sequence, "stopped"))

    def given_back():
        with run.lock:
            shown = run.screen.cursor_shown
        return shown and not terminal_raw(run) and process_state(run.job) == "T"

    wait_until(run, given_back, lambda: describe(run, sequence, "stopped, the terminal given back"))


def check_running(run, sequence):
    """Running again after the last SIGCONT, the terminal raw and the screen drawn again."""

    def taken_again():
        with run.lock:
            drawn = run.screen.line(1) == VALUE_LINE and not run.screen.cursor_shown
        return drawn and terminal_raw(run) and process_state(run.job) in "RSD"

    wait_until(run, taken_again,
               lambda: describe(run, sequence, "running, raw, cursor hidden, screen drawn"))


def one_program(number):
    """One program's sequences; returns how many ran."""
    rng = random.Random(SEED * 1000 + number)
    with tempfile.TemporaryDirectory(prefix="zt-job-") as home:
        wav = Path(home) / "job.wav"
        told, tell = os.pipe()
        run = key_latency.PtyRun(program, zt_e2e.clean_environment(home, wav),
                                 pass_fds=(tell,),
                                 command=[sys.executable, "-c", SHELL, str(tell), str(program)])
        os.close(tell)
        with os.fdopen(told, "rb") as pid_text:
            run.job = int(pid_text.read())
        # Signals go through a descriptor of the process, never to a number that may be reused.
        run.job_handle = os.pidfd_open(run.job)
        try:
            run.wait_for(5, "Press any key to enter the programme.")
            run.type(b"x")
            run.wait_for(6, "?")
            run.type(b"1\r")
            run.wait_for(1, "What initial value would you like?")
            run.type(b"440\r")
            run.wait_for(1, VALUE_LINE)
            for index in range(SEQUENCES_PER_PROGRAM):
                last = index == SEQUENCES_PER_PROGRAM - 1
                sequence = []
                with run.lock:
                    run.screen.rows = [[" "] * key_latency.COLUMNS
                                       for _ in range(key_latency.ROWS)]
                send(run, rng, sequence, rng.choices(list(EVENTS), k=rng.randint(1, 8)))
                if rng.random() < 0.3:
                    send(run, rng, sequence, ["TSTP"])
                    check_stopped(run, sequence)
                    send(run, rng, sequence, rng.choices(list(EVENTS), k=rng.randint(0, 3)))
                if last:
                    end = rng.choice(ENDS)
                    sequence.append(end.name)
                    signal.pidfd_send_signal(run.job_handle, end)
                    try:
                        send(run, rng, sequence, ["CONT"])
                    except ProcessLookupError:  # the end came first: the job was not stopped
                        pass
                    status = run.process.wait(DEADLINE_S)
                    if status != 128 + end:
                        raise AssertionError(f"after {' '.join(sequence)}: ended with {status}, "
                                             f"want by {end.name}")
                    if terminal_raw(run):
                        raise AssertionError(f"after {' '.join(sequence)}: terminal left raw")
                    run.reader.join(DEADLINE_S)
                    if not run.screen.cursor_shown:
                        raise AssertionError(f"after {' '.join(sequence)}: cursor left hidden")
                    problem = soak_analysis.wav_problem(wav)
                    if problem is not None:
                        raise AssertionError(f"after {' '.join(sequence)}: recording {problem}")
                else:
                    send(run, rng, sequence, ["CONT"])
                    check_running(run, sequence)
        finally:
            if run.process.poll() is None:
                try:
                    signal.pidfd_send_signal(run.job_handle, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                run.process.wait()
            os.close(run.job_handle)
            run.reader.join(2)
            os.close(run.master)
    return SEQUENCES_PER_PROGRAM


class JobControl(unittest.TestCase):
    def test_any_order_of_stops_continues_resizes_and_an_end(self):
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            results = list(pool.map(one_program, range(PROGRAMS)))
        self.assertEqual(sum(results), 1000)


if __name__ == "__main__":
    program = zt_e2e.program_from_argv()
    unittest.main(argv=sys.argv)
