"""Faults around the program: resize storms, a terminal that closes under it, SIGTERM in every
state, the same while the tone plays through a real sound server, a standard output that cannot
be written, and binary garbage on standard input.

Usage: python3 test_faults.py path/to/zephyrtone

Whatever happens, the program never crashes (no end by SIGSEGV or SIGABRT) and never hangs
(every end is awaited with a deadline); where the terminal outlives it, its settings (`stty -g`,
read by the pane's own shell before and after) are as they were and the cursor is shown; and
the recording made with ZEPHYRTONE_WAV is a whole WAV file after every way out.

All cases start at once, a dozen at a time, each with a tmux server or a process of its own.
"""

import concurrent.futures
import os
import random
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
from pathlib import Path

import pipewire_server
import pulse_server
import soak_analysis
import sound_servers
import wav_analysis
import zt_e2e
from zt_e2e import MENU, MENU_ROWS, PROMPT, Screen

program = None

WORKERS = 12
TITLE = Screen.of(["Welcome to the Zephyrtone.", "  v 1.1", "", "",
                   "Press any key to enter the programme."], 6, 1, False)
HIT_ANY_KEY = "Hit any key to return to system"
REPORT_62 = re.compile(rb"Input past end of file in module ZEPHYR   at address "
                       rb"[0-9A-F]{4}:[0-9A-F]{4}\r\n\Z")
STORM_S = 3.0
WINCH_INTERVAL_S = 0.002
RESIZE_INTERVAL_S = 0.02
# Smaller, larger and off by one each way; the storm ends at 80x25.
STORM_SIZES = [(60, 20), (132, 43), (40, 10), (81, 26), (79, 24), (80, 24), (79, 25), (100, 30),
               (20, 5), (80, 25)]
GARBAGE_KIB = 100


def value_screen(line):
    return Screen.of([line], 2, 1, False)


# States, each reached from the start and shown exactly

def at_title(session):
    session.wait_for_screen(TITLE)


def at_menu(session):
    at_title(session)
    session.type("x")
    session.wait_for_screen(MENU)


def at_line_editing(session):
    """The start value half typed, in insert mode (the block cursor)."""
    at_menu(session)
    session.type("1")
    session.keys("Enter")
    session.wait_for_screen(Screen.of([PROMPT], 1, len(PROMPT) + 1, True))
    session.keys("IC")
    session.type("12")
    session.wait_for_screen(Screen.of([PROMPT + "12"], 1, len(PROMPT) + 3, True))


def in_generator(session):
    at_menu(session)
    zt_e2e.enter_generator(session, "440", from_title=False)
    session.wait_for_screen(value_screen(" 440 Hz    .44 KHz"))


def at_closing_key_wait(session):
    at_menu(session)
    session.type("12")
    session.wait_for_screen(Screen.of(MENU_ROWS + ["? 12"], 6, 5, True))
    session.keys("C-c")
    session.wait_for_screen(Screen.of(MENU_ROWS + ["? 12*Break*", HIT_ANY_KEY], 7, 32))


STATES = {"title": at_title, "menu": at_menu, "line editing": at_line_editing,
          "generator": in_generator, "closing key wait": at_closing_key_wait}


def normal_end_from(state, session):
    """From a state, on by the keys to the normal end, through the generator where it is on
    the way."""
    if state == "title":
        session.type("x")
        session.wait_for_screen(MENU)
    elif state == "line editing":
        session.type("3")
        session.keys("Enter")
        session.wait_for_screen(value_screen(" 123 Hz    .123 KHz"))
    elif state == "generator":
        session.type("q")
        session.wait_for_screen(value_screen(" 441 Hz    .441 KHz"))
    if state in ("line editing", "generator"):
        session.keys("Escape")
        session.wait_for_screen(MENU)
    session.type("4")
    session.keys("Enter")


# What every end must leave

def status_text(status):
    if status is not None and status > 128:
        return f"{status} (killed by {signal.Signals(status - 128).name})"
    return str(status)


def check_end(session, status):
    """The exit status as the wrapper shell saw it, the terminal as before, the cursor shown,
    the recording whole."""
    got = session.wait_for_exit()
    if got != status:
        raise AssertionError(f"exit status {status_text(got)}, want {status_text(status)}; "
                             f"screen:\n{session.capture()}")
    before, after = session.terminal_settings()
    if before != after:
        raise AssertionError(f"terminal settings not restored:\nbefore {before}\nafter  {after}")
    # The program's last bytes may still be on their way through tmux when the shell has
    # written the status.
    last = [None]

    def cursor_shown():
        last[0] = session.capture()
        return last[0].cursor_shown

    zt_e2e.poll(cursor_shown, zt_e2e.DEFAULT_TIMEOUT_S,
                lambda: f"cursor hidden after the end:\n{last[0]}")
    check_wav(session.wav)


def check_wav(path):
    problem = soak_analysis.wav_problem(path)
    if problem is not None:
        raise AssertionError(f"recording {path}: {problem}")


def in_raw_mode(session):
    """Whether the pane's terminal is out of canonical mode: the program has set it up."""
    descriptor = os.open(session.pane_tty(), os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return not termios.tcgetattr(descriptor)[3] & termios.ICANON
    finally:
        os.close(descriptor)


def tail_is(recording_path, loud):
    """Whether the last 20 ms of the recording sound (loud) or are silent."""
    recording = wav_analysis.read_wav(recording_path)
    tail = recording.samples[-recording.rate_hz // 50:]
    if len(tail) < recording.rate_hz // 50:
        return False
    peak = max(max(tail), -min(tail))
    return peak >= soak_analysis.LOUD if loud else peak <= soak_analysis.QUIET


def garbage(rng, size, excluded=b""):
    """Random bytes, NUL and invalid UTF-8 included, without the excluded ones."""
    allowed = [b for b in range(256) if b not in excluded]
    return bytes(rng.choice(allowed) for _ in range(size))


# The cases: (group, name, function); each function raises AssertionError on a fault.

def signal_case(state, number):
    def run():
        with zt_e2e.TmuxSession(program, wav=True) as session:
            STATES[state](session)
            os.kill(session.program_pid(), number)
            check_end(session, 128 + number)
    return run


# The servers a tone may play through: (the server, its tools, the program's variables for it,
# whether the program's stream is at the server).
SOUND_SERVERS = {
    "PipeWire": (pipewire_server.PipeWireServer, pipewire_server.TOOLS,
                 lambda server: {"XDG_RUNTIME_DIR": server.env["XDG_RUNTIME_DIR"],
                                 "SDL_AUDIODRIVER": ""},
                 lambda server, pid: bool(server.nodes_of(pid))),
    "PulseAudio": (pulse_server.SoundServer, pulse_server.TOOLS,
                   lambda server: {"PULSE_SERVER": server.env["PULSE_SERVER"],
                                   "XDG_RUNTIME_DIR": server.env["XDG_RUNTIME_DIR"],
                                   "SDL_AUDIODRIVER": ""},
                   lambda server, pid: bool(server.pactl("list", "short", "sink-inputs")
                                            .stdout.strip())),
    "SDL's PulseAudio output": (pulse_server.SoundServer, pulse_server.TOOLS,
                                lambda server: {"PULSE_SERVER": server.env["PULSE_SERVER"],
                                                "XDG_RUNTIME_DIR": server.env["XDG_RUNTIME_DIR"],
                                                "SDL_AUDIODRIVER": "pulseaudio"},
                                lambda server, pid: bool(server.pactl("list", "short",
                                                                      "sink-inputs")
                                                         .stdout.strip())),
}


def server_signal_case(kind, number):
    """A signal in the generator while its tone plays through a sound server of the case's own:
    the program closes its stream on the way out and ends with the signal's status, the stream
    leaves the server, and the server plays the next client's stream."""
    def run():
        make, tools, program_env, streaming = SOUND_SERVERS[kind]
        missing = [tool for tool in tools if shutil.which(tool) is None]
        if missing:
            raise unittest.SkipTest(f"not installed: {missing}")
        with tempfile.TemporaryDirectory(prefix="zt-e2e-") as directory:
            server = make(Path(directory))
            try:
                sound_servers.bring_up(server)
                with zt_e2e.TmuxSession(program, wav=True, env=program_env(server)) as session:
                    in_generator(session)
                    pid = session.program_pid()
                    zt_e2e.poll(lambda: streaming(server, pid), zt_e2e.DEFAULT_TIMEOUT_S,
                                lambda: "the program's stream never reached the server")
                    os.kill(pid, number)
                    check_end(session, 128 + number)
                zt_e2e.poll(lambda: not streaming(server, pid), zt_e2e.DEFAULT_TIMEOUT_S,
                            lambda: "the program's stream stayed at the server")
                why = server.not_ready()
                if why is not None:
                    raise AssertionError(f"the server after the program's end: {why}")
            finally:
                server.close()
    return run


def pane_closes_case(state):
    """The pane killed as a terminal window closes. The program's shell dies with its
    terminal, so a shell of its own between them, which outlives the hangup, records how the
    program ended."""
    def run():
        with tempfile.TemporaryDirectory(prefix="zt-e2e-") as directory:
            status = Path(directory) / "status"
            launcher = write_script(directory, f"trap : HUP\n{shlex.quote(str(program))}\n"
                                               f"echo $? > {status}.tmp\n"
                                               f"mv {status}.tmp {status}\n")
            with zt_e2e.TmuxSession(launcher, wav=True) as session:
                STATES[state](session)
                session.kill_pane()
                ended = zt_e2e.poll(lambda: status.exists() and int(status.read_text()),
                                    zt_e2e.DEFAULT_TIMEOUT_S,
                                    lambda: "the program did not end")
                if ended != 128 + signal.SIGHUP:
                    raise AssertionError(f"exit status {status_text(ended)}, want "
                                         f"{status_text(128 + signal.SIGHUP)}")
                check_wav(session.wav)
    return run


def resize_storm_case(state):
    def run():
        with zt_e2e.TmuxSession(program, wav=True) as session:
            STATES[state](session)
            shown = session.capture()
            pid = session.program_pid()
            deadline = time.monotonic() + STORM_S
            sent = [0]

            def winch():
                while time.monotonic() < deadline:
                    os.kill(pid, signal.SIGWINCH)
                    sent[0] += 1
                    time.sleep(WINCH_INTERVAL_S)

            thread = threading.Thread(target=winch)
            thread.start()
            try:
                sizes = 0
                while time.monotonic() < deadline:
                    session.resize(*STORM_SIZES[sizes % len(STORM_SIZES)])
                    sizes += 1
                    time.sleep(RESIZE_INTERVAL_S)
            finally:
                thread.join()
            session.resize(80, 25)
            if session.exit_status() is not None:
                raise AssertionError(f"ended during the storm with status "
                                     f"{status_text(session.exit_status())}")
            # The whole grid is drawn again at 80x25, though no key came.
            try:
                session.wait_for_screen(shown)
            except AssertionError as failure:
                raise AssertionError(f"after {sent[0]} SIGWINCH and {sizes} resizes: "
                                     f"{failure}") from None
            normal_end_from(state, session)
            check_end(session, 0)
    return run


def write_script(directory, body):
    script = Path(directory) / "launch"
    script.write_text("#!/bin/sh\n" + body)
    script.chmod(0o755)
    return script


def write_launcher(directory, how):
    """A script that starts the program with its standard output unwritable."""
    target = shlex.quote(str(program))
    if how == "/dev/full":
        return write_script(directory, f"exec {target} > /dev/full\n")
    return write_script(directory,
                        f"exec {shlex.quote(sys.executable)} -c 'import os, sys; "
                        "r, w = os.pipe(); os.close(r); os.dup2(w, 1); "
                        f"os.execv(sys.argv[1], sys.argv[1:])' {target}\n")


FULL_DEVICE_NOTICE = b"zephyrtone: standard output: No space left on device\n"
# SDL's dummy driver is silence the user chose: nothing is said about it.
NO_DEVICE_NOTICE = b""


def unwritable_output_in_terminal_case(how):
    """Standard output unwritable, standard input the terminal: the title screen's first line
    cannot go out, and the program ends there with status 1, the terminal as it was; a full
    device is named on standard error (the terminal), a closed pipe is not."""
    def run():
        with tempfile.TemporaryDirectory(prefix="zt-e2e-") as directory:
            launcher = write_launcher(directory, how)
            with zt_e2e.TmuxSession(launcher, wav=True) as session:
                check_end(session, 1)
                screen = session.capture()
                told = screen.contains(FULL_DEVICE_NOTICE.decode().rstrip("\n"))
                if told != (how == "/dev/full"):
                    raise AssertionError(f"the cause {'not ' if told else ''}told; "
                                         f"screen:\n{screen}")
                if screen.contains("Welcome"):
                    raise AssertionError(f"the title screen was shown:\n{screen}")
    return run


def unwritable_output_redirected_case(how):
    """No terminal at all, the keys from a file: the first write ends the program with status 1
    and, for a full device only, one line naming the cause."""
    def run():
        with tempfile.TemporaryDirectory(prefix="zt-e2e-") as directory:
            wav = Path(directory) / "capture.wav"
            keys = Path(directory) / "keys"
            keys.write_bytes(b"x1\r440\rqqqa\x1b4\r")
            env = zt_e2e.clean_environment(directory, wav)
            with open(keys, "rb") as stdin:
                if how == "/dev/full":
                    with open("/dev/full", "wb") as stdout:
                        status, stderr = run_with_deadline(stdin, stdout, env)
                else:
                    reader, writer = os.pipe()
                    os.close(reader)
                    try:
                        status, stderr = run_with_deadline(stdin, writer, env)
                    finally:
                        os.close(writer)
            if status != 1:
                raise AssertionError(f"exit status {status}, want 1")
            want = NO_DEVICE_NOTICE + (FULL_DEVICE_NOTICE if how == "/dev/full" else b"")
            if stderr != want:
                raise AssertionError(f"standard error {stderr!r}, want {want!r}")
            check_wav(wav)
    return run


def run_with_deadline(stdin, stdout, env):
    process = subprocess.Popen([str(program)], stdin=stdin, stdout=stdout,
                               stderr=subprocess.PIPE, env=env, start_new_session=True)
    try:
        _, stderr = process.communicate(timeout=zt_e2e.DEFAULT_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise AssertionError(f"no end within {zt_e2e.DEFAULT_TIMEOUT_S} s") from None
    if process.returncode < 0:
        raise AssertionError(f"killed by {signal.Signals(-process.returncode).name}; "
                             f"standard error {stderr!r}")
    return process.returncode, stderr


def redirected_garbage_case(data, expect_report):
    """Garbage as redirected standard input: the program ends by the end of the input (or a
    byte 3, the break, or a menu's "2"), the same way each time, and the same way again with
    standard output on a terminal."""
    def run():
        with tempfile.TemporaryDirectory(prefix="zt-e2e-") as directory:
            wav = Path(directory) / "capture.wav"
            runs = []
            for _ in range(2):
                try:
                    runs.append(zt_e2e.run_redirected(program, data, wav=wav,
                                                      timeout_s=zt_e2e.DEFAULT_TIMEOUT_S))
                except subprocess.TimeoutExpired:
                    raise AssertionError(f"no end within {zt_e2e.DEFAULT_TIMEOUT_S} s") from None
                check_wav(wav)
            first, second = runs
            if first.status < 0 or first.status not in (0, 1):
                raise AssertionError(f"exit status {first.status}; standard error "
                                     f"{first.stderr!r}; output ends {first.stdout[-200:]!r}")
            # Status 1 can only be the end of the input inside a line: no other run-time error
            # is reachable from the menus' text answers.
            reported = REPORT_62.search(first.stdout) is not None
            if (first.status == 1) != reported or (expect_report and not reported):
                raise AssertionError(f"exit status {first.status}, output ends "
                                     f"{first.stdout[-200:]!r}")
            if (second.status, second.stdout) != (first.status, first.stdout):
                raise AssertionError("the same input gave another end: "
                                     f"{first.status} {first.stdout[-120:]!r} then "
                                     f"{second.status} {second.stdout[-120:]!r}")
        # Once more with the screen on a terminal, which must be given back as it was.
        with zt_e2e.TmuxSession(program, wav=True, stdin_bytes=data) as session:
            check_end(session, first.status)
    return run


def terminal_garbage_case(data):
    """Garbage typed at the menu's prompt: whatever it does to the line, the editor is still
    there; Ctrl-U and "4" then end the program."""
    def run():
        with zt_e2e.TmuxSession(program, wav=True) as session:
            at_menu(session)

            def check_running():
                status = session.exit_status()
                if status is not None:
                    raise AssertionError(f"ended with status {status_text(status)} under the "
                                         "garbage")

            # Small pieces, so that little reaches the shell if the program ends: the
            # terminal's echo of such bytes can bring the tmux server down.
            for start in range(0, len(data), 1024):
                check_running()
                try:
                    session.send_bytes(data[start:start + 1024])
                except AssertionError:
                    check_running()
                    raise
            # BEL ends a control string the garbage may have opened, "~" a CSI sequence;
            # Ctrl-U erases the line, and "zz" must then stand alone after the prompt.
            shown = [None]

            def marker_alone():
                check_running()
                shown[0] = session.capture()
                return shown[0].row(6) == "? zz"

            check_running()
            session.send_bytes(b"\x07~\x15zz")
            zt_e2e.poll(marker_alone, 3 * zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: f"the line editor does not answer; screen:\n{shown[0]}")
            if shown[0].rows[:5] != MENU_ROWS:
                raise AssertionError(f"the menu was overwritten:\n{shown[0]}")
            session.send_bytes(b"\x154\r")
            check_end(session, 0)
    return run


def build_cases():
    rng = random.Random(20261222)
    cases = []
    for state in STATES:
        cases.append(("signals", f"SIGTERM at the {state}", signal_case(state, signal.SIGTERM)))
    for state in ("line editing", "generator"):
        cases.append(("signals", f"SIGHUP at the {state}", signal_case(state, signal.SIGHUP)))
    for kind in SOUND_SERVERS:
        for number in (signal.SIGTERM, signal.SIGHUP):
            cases.append(("signals", f"{signal.Signals(number).name} at the generator, the tone "
                                     f"through {kind}", server_signal_case(kind, number)))
    for state in ("line editing", "generator", "closing key wait"):
        cases.append(("pane", f"pane killed at the {state}", pane_closes_case(state)))
    for state in ("title", "line editing", "generator"):
        cases.append(("storm", f"resize storm at the {state}", resize_storm_case(state)))
    for how in ("/dev/full", "closed pipe"):
        cases.append(("output", f"{how} from the terminal",
                      unwritable_output_in_terminal_case(how)))
        cases.append(("output", f"{how}, no terminal", unwritable_output_redirected_case(how)))
    # No "1" in the bytes: it is the only way into the generator, which takes one byte a
    # tone.
    long_line = b"x" + garbage(rng, GARBAGE_KIB * 1024, b"\r\n\x03")
    cases.append(("redirected", f"{GARBAGE_KIB} KiB without a line end",
                  redirected_garbage_case(long_line, expect_report=True)))
    for number in range(6):
        excluded = b"1" if number % 2 else b"1\x03"
        cases.append(("redirected", f"4 KiB of random bytes #{number}",
                      redirected_garbage_case(garbage(rng, 4096, excluded), expect_report=False)))
    # Enter and Ctrl-C have a meaning of their own at the prompt; every other byte is fair.
    # Random bytes hold escape sequences of every kind, complete or cut, 7-bit and 8-bit.
    for number in range(2):
        cases.append(("terminal", f"{GARBAGE_KIB} KiB of random bytes #{number}",
                      terminal_garbage_case(garbage(rng, GARBAGE_KIB * 1024, b"\r\x03"))))
    cases.append(("terminal", f"{GARBAGE_KIB} KiB of bytes but no escape sequence",
                  terminal_garbage_case(garbage(rng, GARBAGE_KIB * 1024, b"\r\x03\x1b\x9b"))))
    return cases


pool = None
futures = {}


def setUpModule():
    global pool
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=WORKERS)
    for group, name, run in build_cases():
        futures.setdefault(group, []).append((name, pool.submit(run)))


def tearDownModule():
    pool.shutdown(wait=True, cancel_futures=True)


class Faults(unittest.TestCase):
    def results(self, group):
        self.assertIn(group, futures, f"no {group} cases")
        for name, future in futures[group]:
            with self.subTest(case=name):
                failure = future.exception()
                if failure is not None:
                    raise failure

    def test_sigterm_in_every_state_and_sighup(self):
        self.results("signals")

    def test_terminal_closes_under_the_program(self):
        self.results("pane")

    def test_resize_storms(self):
        self.results("storm")

    def test_standard_output_unwritable(self):
        self.results("output")

    def test_binary_garbage_on_redirected_standard_input(self):
        self.results("redirected")

    def test_binary_garbage_from_the_terminal(self):
        self.results("terminal")


if __name__ == "__main__":
    program = zt_e2e.program_from_argv()
    unittest.main()
