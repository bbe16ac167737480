"""The command line and the ends that follow from the process's surroundings: --help, --version,
--record, refused arguments, a standard output that cannot be written, a standard input that
cannot be read, and too little memory for the audio thread.

Usage: python3 test_command_line.py path/to/zephyrtone

Every run is redirected (exact bytes on both outputs, exact status); the answers and the
refusals are also run on a pseudo-terminal of their own, where every byte the program sent to
the terminal is read back and the terminal's settings are compared before and after.
"""

import errno
import fcntl
import os
import re
import resource
import select
import shutil
import subprocess
import tempfile
import termios
import time
import unittest
from pathlib import Path

import soak_analysis
import wav_analysis
import zt_e2e

program = None

SOURCE_DIR = Path(__file__).resolve().parents[2]
RUN_TIMEOUT_S = 30
MIB = 1024 * 1024

USAGE = b"""\
Usage: zephyrtone [OPTION]...
An interactive square-wave tone generator for an 80x25 terminal: type a start
frequency in hertz, then move it by 1, 10, 100 or 1000 Hz with single keys
(q/a, w/s, e/d, r/f; Esc leaves) while it sounds without a break.

Options:
  -r, --record FILE  record everything played to FILE, a 16-bit mono WAV file
                     at 48000 Hz; wins over ZEPHYRTONE_WAV
      --start VALUE  go straight into the generator at VALUE, as if 1 Enter,
                     VALUE and Enter had been typed at the menu (37 to 32767;
                     a value its prompt would refuse is refused here)
  -h, --help         show this help and exit
      --version      show the version and exit

Environment:
  ZEPHYRTONE_WAV=FILE          record to FILE, as --record does
  NO87=TEXT                    write TEXT on a line of its own at start-up
  SDL_AUDIODRIVER, AUDIODEV    choose SDL's sound device, as for every SDL
                               program; unset, a PipeWire server that answers is
                               played on directly (dummy: no sound, timing kept)
  ZEPHYRTONE_AUDIO_STATS=FILE  write how late the program's own audio clock
                               started its buffers to FILE at the end

Exit status:
  0    a normal end, or a break (Ctrl-C at a prompt)
  1    a run-time error report or a start-up failure; a read of standard
       input or a write of standard output that failed; a recording that failed,
       was refused (another program records to the file) or was spoiled (the
       file deleted, cut short or written over meanwhile)
  2    a command line it does not accept
  255  a low-level failure report
Every signal that ends a process by default ends it, the terminal put back.

The manual: man zephyrtone (after make install); from a clone of the source,
man -l docs/zephyrtone.1
"""
HINT = b"; try 'zephyrtone --help'\n"
# What every run that gets as far as the sound says first: the tests run on SDL's dummy driver.
# The tests ask for SDL's dummy driver: silence the user chose, so nothing is said about it.
NO_DEVICE = b""
# The title screen as a redirected standard output gets it.
TITLE = (b"Welcome to the Zephyrtone." + b" " * 54 + b"\r\n  v 1.1\r\n\r\n\r\n"
         b"Press any key to enter the programme.\r\n")
# Title, "1", a start of 440 Hz, four passes with a key that changes nothing, Esc, "4": one
# unbroken tone of 1193180/2711 Hz.
ONE_TONE_KEYS = b"x1\r440\rzzzz\x1b4\r"
TONE_HZ = 1193180 / 2711
OUT_OF_MEMORY = b"\r\nOut of memory in module ZEPHYR   at address 0000:0000\r\n"


def project_version():
    text = (SOURCE_DIR / "CMakeLists.txt").read_text()
    return re.search(r"project\(zephyrtone VERSION (\S+)", text).group(1)


def run(args, stdin=b"", stdout=subprocess.PIPE, env=None, wav=None, preexec_fn=None,
        cwd=None):
    """The program with `args`, no terminal at all; (status, stdout bytes, stderr bytes)."""
    home = Path(tempfile.mkdtemp(prefix="zt-e2e-"))
    # A path is opened as it is (a directory too); bytes come through a pipe.
    stdin_fd = os.open(stdin, os.O_RDONLY) if isinstance(stdin, (str, Path)) else None
    try:
        result = subprocess.run([str(program), *args],
                                input=stdin if stdin_fd is None else None,
                                stdin=stdin_fd, stdout=stdout, stderr=subprocess.PIPE,
                                env=zt_e2e.clean_environment(home, wav, env),
                                timeout=RUN_TIMEOUT_S, start_new_session=True,
                                preexec_fn=preexec_fn, cwd=cwd)
        if result.returncode < 0:
            raise AssertionError(f"{args}: killed by signal {-result.returncode}; "
                                 f"standard error {result.stderr!r}")
        return result.returncode, result.stdout or b"", result.stderr
    finally:
        if stdin_fd is not None:
            os.close(stdin_fd)
        shutil.rmtree(home, ignore_errors=True)


def run_on_a_terminal(args, stdout=None, env=None):
    """The program with `args` on a pseudo-terminal of its own as its controlling terminal and
    its handles (standard output elsewhere when given): (status, every byte it sent to the
    terminal, settings before, after)."""
    master, slave = os.openpty()
    home = Path(tempfile.mkdtemp(prefix="zt-e2e-"))
    try:
        before = termios.tcgetattr(slave)

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        process = subprocess.Popen([str(program), *args], stdin=slave,
                                   stdout=slave if stdout is None else stdout,
                                   stderr=slave, env=zt_e2e.clean_environment(home, None, env),
                                   preexec_fn=controlling_terminal)
        sent = bytearray()
        deadline = time.monotonic() + RUN_TIMEOUT_S
        # Read while it runs, so that a full terminal buffer cannot block it.
        while process.poll() is None:
            if time.monotonic() > deadline:
                process.kill()
                process.wait()
                raise AssertionError(f"{args}: no end within {RUN_TIMEOUT_S} s; sent {sent!r}")
            ready, _, _ = select.select([master], [], [], zt_e2e.POLL_INTERVAL_S)
            if ready:
                sent += os.read(master, 65536)
        status = process.returncode
        # The process is gone: what it wrote is all in the terminal's buffer now.
        os.set_blocking(master, False)
        while True:
            try:
                chunk = os.read(master, 65536)
            except BlockingIOError:
                break
            except OSError as failure:
                if failure.errno == errno.EIO:
                    break
                raise
            if not chunk:
                break
            sent += chunk
        after = termios.tcgetattr(slave)
        return status, bytes(sent), before, after
    finally:
        os.close(master)
        os.close(slave)
        shutil.rmtree(home, ignore_errors=True)


def as_terminal_shows(data):
    """Bytes written to a terminal with its default output processing: LF goes out as CR LF."""
    return data.replace(b"\n", b"\r\n")


def recording_of_one_tone(test, path):
    """The recording is a whole WAV file holding the one tone at its pitch."""
    test.assertIsNone(soak_analysis.wav_problem(path), path)
    recording = wav_analysis.read_wav(path)
    spans = wav_analysis.sound_spans(recording.samples, soak_analysis.LOUD, 200)
    test.assertTrue(spans, f"{path} holds no sound")
    first, last = spans[0][0], spans[-1][1]
    crossings = wav_analysis.rising_crossings(recording.samples, first, last)
    test.assertGreater(len(crossings), 10, f"{path}: too few cycles")
    measured = (len(crossings) - 1) * recording.rate_hz / (crossings[-1] - crossings[0])
    test.assertAlmostEqual(measured, TONE_HZ, delta=TONE_HZ * 0.01)


class Answers(unittest.TestCase):
    def test_help_and_version_print_exactly_and_end_with_zero(self):
        version = project_version().encode()
        self.assertEqual(version, b"1.1", "the title screen shows v 1.1")
        for args, want in [(["--help"], USAGE), (["-h"], USAGE), (["--he"], USAGE),
                           (["--version"], b"zephyrtone " + version + b"\n"),
                           (["--help", "--version"], USAGE),
                           (["--record", "x.wav", "--help"], USAGE)]:
            with self.subTest(args=args):
                self.assertEqual(run(args), (0, want, b""))

    def test_help_lines_fit_the_screen_and_are_plain_ascii(self):
        for line in USAGE.split(b"\n"):
            self.assertLessEqual(len(line), 80, line)
            self.assertRegex(line, rb"^[ -~]*$")

    def test_answers_on_a_terminal_send_only_their_text(self):
        for args, want in [(["--help"], USAGE), (["--version"], b"zephyrtone 1.1\n")]:
            with self.subTest(args=args):
                status, sent, before, after = run_on_a_terminal(args)
                self.assertEqual(status, 0)
                self.assertEqual(sent, as_terminal_shows(want))
                self.assertNotIn(b"\x1b", sent)
                self.assertEqual(before, after)


class Refusals(unittest.TestCase):
    CASES = [
        (["--frobnicate"], b"unknown option '--frobnicate'"),
        (["--frob=1"], b"unknown option '--frob'"),
        (["-x"], b"unknown option '-x'"),
        (["-hx"], b"unknown option '-x'"),
        (["440"], b"unexpected argument '440'"),
        (["--help", "extra"], b"unexpected argument 'extra'"),
        (["--", "--help"], b"unexpected argument '--help'"),
        (["--version=2"], b"option '--version' takes no value"),
        (["--record"], b"option '--record' needs a file name"),
        (["-r"], b"option '-r' needs a file name"),
        (["--record="], b"option '--record' needs a file name"),
        (["--start", "abc"], b"option '--start' takes what the generator's prompt takes, "
                             b"not 'abc'"),
        (["--start", "1e40"], b"option '--start' takes what the generator's prompt takes, "
                              b"not '1e40'"),
        (["--start", "44\x1b0"], b"option '--start' takes what the generator's prompt "
                                 b"takes, not '44\\x1B0'"),
        (["--start", "4" * 256], b"option '--start' takes what the generator's prompt "
                                 b"takes, not '" + b"4" * 256 + b"'"),
        (["--start"], b"option '--start' needs a value"),
        (["--start="], b"option '--start' needs a value"),
    ]

    def test_one_line_naming_it_status_two_nothing_else(self):
        for args, told in self.CASES:
            with self.subTest(args=args):
                with tempfile.TemporaryDirectory(prefix="zt-e2e-") as directory:
                    wav = Path(directory) / "never.wav"
                    self.assertEqual(run(args, stdin=ONE_TONE_KEYS, wav=wav),
                                     (2, b"", b"zephyrtone: " + told + HINT))
                    # No start-up at all: the recording is not even created.
                    self.assertFalse(wav.exists())

    def test_on_a_terminal_only_the_line_and_the_settings_untouched(self):
        for args, told in self.CASES[:5] + self.CASES[11:13]:
            with self.subTest(args=args):
                status, sent, before, after = run_on_a_terminal(args)
                self.assertEqual(status, 2)
                self.assertEqual(sent, as_terminal_shows(b"zephyrtone: " + told + HINT))
                self.assertEqual(before, after)


class StartOption(unittest.TestCase):
    def test_the_same_bytes_as_typing_1_enter_the_value_enter(self):
        for start in ("440", "5", "440.7", "&H1B8", " 1 2 3 4 "):
            with self.subTest(start=start):
                typed = run([], stdin=b" 1\r" + start.encode() + b"\r\x1b4\r")
                self.assertEqual(run(["--start", start], stdin=b"\x1b4\r"), typed)
                self.assertEqual(run([f"--start={start}"], stdin=b"\x1b4\r"), typed)
                self.assertEqual(typed[0], 0)


class Recording(unittest.TestCase):
    def setUp(self):
        self.directory = Path(tempfile.mkdtemp(prefix="zt-e2e-"))
        self.addCleanup(shutil.rmtree, self.directory, True)

    def test_the_option_records_and_wins_over_the_variable(self):
        _, plain_stdout, _ = run([], stdin=ONE_TONE_KEYS)
        for args in (["--record", "{}"], ["-r", "{}"], ["--record={}"], ["-r{}"]):
            with self.subTest(args=args):
                option_file = self.directory / f"option{len(args)}{args[0][:3]}.wav"
                variable_file = self.directory / f"variable{len(args)}{args[0][:3]}.wav"
                given = [arg.format(option_file) for arg in args]
                status, stdout, stderr = run(given, stdin=ONE_TONE_KEYS, wav=variable_file)
                self.assertEqual((status, stdout, stderr), (0, plain_stdout, NO_DEVICE))
                recording_of_one_tone(self, option_file)
                self.assertFalse(variable_file.exists(), "the variable's file was made too")

    def test_the_variable_alone_still_records(self):
        variable_file = self.directory / "variable.wav"
        status, _, stderr = run([], stdin=ONE_TONE_KEYS, wav=variable_file)
        self.assertEqual((status, stderr), (0, NO_DEVICE))
        recording_of_one_tone(self, variable_file)

    def test_a_file_that_cannot_be_made_is_told_and_the_program_plays_on(self):
        missing = self.directory / "no such folder" / "tone.wav"
        _, plain_stdout, _ = run([], stdin=ONE_TONE_KEYS)
        self.assertEqual(
            run(["--record", str(missing)], stdin=ONE_TONE_KEYS),
            (1, plain_stdout,
             NO_DEVICE + f"zephyrtone: cannot record to {missing}: No such file or "
                         "directory\n".encode()))


class Handles(unittest.TestCase):
    def test_a_full_standard_output_ends_with_status_one_and_its_cause(self):
        cause = b"zephyrtone: standard output: No space left on device\n"
        for args, before in [([], NO_DEVICE), (["--help"], b""), (["--version"], b"")]:
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    self.assertEqual(run(args, stdin=ONE_TONE_KEYS, stdout=full),
                                     (1, b"", before + cause))

    def test_a_full_standard_output_before_the_console_is_set_up_leaves_the_terminal_alone(self):
        # NO87's text is the first write, before the terminal is set up: nothing but standard
        # error's lines may reach the terminal, and its settings stay as they were.
        with open("/dev/full", "wb") as full:
            status, sent, before, after = run_on_a_terminal([], stdout=full,
                                                            env={"NO87": "hello"})
        self.assertEqual(status, 1)
        self.assertEqual(sent, as_terminal_shows(
            b"zephyrtone: standard output: No space left on device\n"))
        self.assertEqual(before, after)

    def test_a_closed_pipe_ends_with_status_one_and_no_message(self):
        for args, before in [([], NO_DEVICE), (["--help"], b""), (["--version"], b"")]:
            with self.subTest(args=args):
                reader, writer = os.pipe()
                os.close(reader)
                try:
                    self.assertEqual(run(args, stdin=ONE_TONE_KEYS, stdout=writer),
                                     (1, b"", before))
                finally:
                    os.close(writer)

    def test_a_directory_as_standard_input_is_a_failure_not_its_end(self):
        # The end of input at the title's key poll is a normal end ...
        self.assertEqual(run([], stdin=b""), (0, TITLE, NO_DEVICE))
        # ... a read that fails is not.
        self.assertEqual(run([], stdin="/"),
                         (1, TITLE, NO_DEVICE + b"zephyrtone: standard input: Is a directory\n"))


def address_space_limit(limit_bytes):
    """For the child: at most `limit_bytes` of address space, and the 8 MiB stack limit that
    sets the size of a new thread's stack, whatever the caller's limit is."""
    def apply():
        resource.setrlimit(resource.RLIMIT_STACK, (8 * MIB, 8 * MIB))
        resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))
    return apply


class Memory(unittest.TestCase):
    def run_limited(self, limit_bytes):
        return run([], stdin=b"", preexec_fn=address_space_limit(limit_bytes))

    def normal(self, limit_bytes):
        return self.run_limited(limit_bytes) == (0, TITLE, NO_DEVICE)

    def test_too_little_memory_for_the_audio_thread_is_out_of_memory(self):
        # The program's address space depends on its libraries and the build, so the test finds
        # the smallest limit under which a run ends normally (to 256 KiB, by bisection); the
        # audio thread's 8 MiB stack is the last large mapping of start-up, so 4 MiB below that
        # limit everything before the thread fits and the thread does not.
        low, high = 4 * MIB, 1024 * MIB
        self.assertFalse(self.normal(low), "the program starts in 4 MiB of address space")
        self.assertTrue(self.normal(high), "the program needs more than 1 GiB of address space")
        while high - low > MIB // 4:
            middle = (low + high) // 2
            if self.normal(middle):
                high = middle
            else:
                low = middle
        limit = high - 4 * MIB
        self.assertEqual(self.run_limited(limit), (1, OUT_OF_MEMORY, NO_DEVICE),
                         f"under {limit // 1024} KiB (a normal run needs {high // 1024} KiB)")


if __name__ == "__main__":
    program = zt_e2e.program_from_argv()
    unittest.main()
