"""Recordings that cannot be kept: a full disk, a file size limit, a FIFO, a read-only directory,
a file deleted or cut short by another program while it is made, and a second program recording
to the same file.

Usage: python3 test_recording.py path/to/zephyrtone

In each the program runs in an 80x25 tmux pane with ZEPHYRTONE_WAV pointing where the recording
fails, its standard error kept in a file. The recording stops (or never starts), and nothing
else does: the title, the menu and the generator come as always, the generator takes its keys
one a pass (so the audio clock that paces it still runs), and "4" ends the program with exit
status 1. The failure is told on standard error as often as the notice about the missing sound
device, which is told once, with its cause (and how much was kept); what was recorded is a
whole WAV file up to the failure.

The full disk is a tmpfs of 64 KiB and the read-only directory a tmpfs mounted read-only; where
mounting is not allowed those cases are skipped with the reason (a read-only directory is then
a mode 555 one, which only binds a user other than root). A file spoiled from outside is told
at the end, when the program finishes it; a second program is refused at once and the first
one's recording stays whole, with exit status 0 for the first.
"""

import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import soak_analysis
import zt_e2e
from zt_e2e import MENU, Screen

program = None

DISK_KIB = 64
# Far below what the title screen's first seconds record (96,000 bytes a second), far above
# what standard error gets.
SIZE_LIMIT_BYTES = 40000


def value_screen(line):
    return Screen.of([line], 2, 1, False)


def launcher(directory, stderr, limit_bytes=None):
    """A script that starts the program with its standard error in `stderr`, under a file size
    limit when one is given. SIGXFSZ keeps its default action (the shell's): the program itself
    must ignore it, so that a write past the limit fails with EFBIG instead of killing it."""
    target = shlex.quote(str(program))
    if limit_bytes is None:
        command = f"exec {target} 2> {shlex.quote(str(stderr))}\n"
    else:
        command = (f"exec {shlex.quote(sys.executable)} -c 'import os, resource, signal, sys; "
                   "signal.signal(signal.SIGXFSZ, signal.SIG_DFL); "
                   f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit_bytes}, {limit_bytes})); "
                   f"os.execv(sys.argv[1], sys.argv[1:])' {target} "
                   f"2> {shlex.quote(str(stderr))}\n")
    script = Path(directory) / "launch"
    script.write_text("#!/bin/sh\n" + command)
    script.chmod(0o755)
    return script


def holds_open(pid, path):
    """Whether the process has `path` open."""
    target = os.path.realpath(path)
    try:
        descriptors = list(Path(f"/proc/{pid}/fd").iterdir())
    except OSError:
        return False
    for descriptor in descriptors:
        try:
            if os.readlink(descriptor) == target:
                return True
        except OSError:
            continue
    return False


class Mount:
    """A tmpfs mounted for one case, or the reason it could not be."""

    def __init__(self, options):
        self.path = Path(tempfile.mkdtemp(prefix="zt-e2e-mount-"))
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "zt-e2e", str(self.path)],
                                capture_output=True, text=True)
        self.mounted = result.returncode == 0
        self.reason = None if self.mounted else (result.stderr.strip() or "mount failed")

    def close(self):
        if self.mounted:
            subprocess.run(["umount", str(self.path)], check=True)
        self.path.rmdir()


class Recording(unittest.TestCase):
    def setUp(self):
        self.directory = Path(tempfile.mkdtemp(prefix="zt-e2e-"))
        self.stderr = self.directory / "stderr"

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.directory)], check=False)

    def mount(self, options):
        mount = Mount(options)
        self.addCleanup(mount.close)
        if not mount.mounted:
            self.skipTest(f"cannot mount a tmpfs ({mount.reason})")
        return mount.path

    def play_on(self, wav, limit_bytes=None, stopped=None):
        """The whole run: through the menu into the generator, keys, back and out. `stopped(pid)`
        is awaited first, once the title shows. Returns the lines told on standard error."""
        script = launcher(self.directory, self.stderr, limit_bytes)
        with zt_e2e.TmuxSession(script, wav=wav) as session:
            session.wait_for_text("Press any key to enter the programme.")
            if stopped is not None:
                pid = session.program_pid(executable=program)
                zt_e2e.poll(lambda: stopped(pid), zt_e2e.DEFAULT_TIMEOUT_S,
                            lambda: f"the recording {wav} was not stopped")
            zt_e2e.enter_generator(session, "440")
            session.wait_for_screen(value_screen(" 440 Hz    .44 KHz"))
            # Taken one a pass: five passes of the tone, paced by the audio clock.
            session.type("qqqqq")
            session.wait_for_screen(value_screen(" 445 Hz    .445 KHz"))
            session.keys("Escape")
            session.wait_for_screen(MENU)
            session.type("4")
            session.keys("Enter")
            status = session.wait_for_exit()
            before, after = session.terminal_settings()
        self.assertEqual(status, 1, "a failed recording must end with status 1")
        self.assertEqual(before, after, "terminal settings not restored")
        return self.stderr.read_text().splitlines()

    def assert_told(self, lines, pattern):
        """The recording's failure is the one line told, once, and matches `pattern`."""
        self.assertEqual(len(lines), 1, f"told {lines}")
        self.assertRegex(lines[0], pattern)
        return lines[0]

    def assert_kept(self, wav, told):
        """The file is a whole WAV file of as many seconds as the notice says."""
        problem = soak_analysis.wav_problem(wav)
        self.assertIsNone(problem, f"recording {wav}: {problem}")
        frames = (wav.stat().st_size - 44) // 2
        self.assertGreater(frames, 0)
        seconds = float(re.search(r"after (\d+\.\d) s", told).group(1))
        self.assertAlmostEqual(seconds, frames / 48000, delta=0.05)

    def test_a_full_disk_stops_the_recording_only(self):
        disk = self.mount(f"size={DISK_KIB}k")
        wav = disk / "capture.wav"
        lines = self.play_on(wav, stopped=lambda pid: wav.exists() and not holds_open(pid, wav))
        told = self.assert_told(lines, r"^zephyrtone: recording stopped after \d+\.\d s: "
                                       r"No space left on device$")
        self.assert_kept(wav, told)
        self.assertLessEqual(wav.stat().st_size, DISK_KIB * 1024)

    def test_a_file_size_limit_stops_the_recording_only(self):
        wav = self.directory / "capture.wav"
        lines = self.play_on(wav, limit_bytes=SIZE_LIMIT_BYTES,
                             stopped=lambda pid: wav.exists() and not holds_open(pid, wav))
        told = self.assert_told(lines, r"^zephyrtone: recording stopped after \d+\.\d s: "
                                       r"File too large$")
        self.assert_kept(wav, told)
        self.assertLessEqual(wav.stat().st_size, SIZE_LIMIT_BYTES)

    def test_a_fifo_is_refused_at_once(self):
        fifo = self.directory / "capture.wav"
        os.mkfifo(fifo)
        lines = self.play_on(fifo)
        self.assert_told(lines, rf"^zephyrtone: cannot record to {re.escape(str(fifo))}: "
                                r"a FIFO, not a regular file$")

    def test_a_read_only_directory_is_refused(self):
        if os.geteuid() == 0:
            directory = self.mount("size=64k,ro")
            cause = "Read-only file system"
        else:
            directory = self.directory / "read-only"
            directory.mkdir(mode=0o555)
            cause = "Permission denied"
        wav = directory / "capture.wav"
        lines = self.play_on(wav)
        self.assert_told(lines, rf"^zephyrtone: cannot record to {re.escape(str(wav))}: "
                                rf"{cause}$")
        self.assertFalse(wav.exists())

    def test_a_file_spoiled_by_another_program_is_told_at_the_end(self):
        def remove_directory(wav):
            subprocess.run(["rm", "-rf", str(wav.parent)], check=True)

        def cut_short(wav):
            os.truncate(wav, 0)

        def write_over(wav):
            with open(wav, "r+b") as file:
                file.write(b"\0" * 4)

        cases = [
            ("directory removed", remove_directory,
             "recording lost: {} was deleted while it was made"),
            ("cut short", cut_short,
             "recording spoiled: another program cut {} short or wrote over it"),
            ("header written over", write_over,
             "recording spoiled: another program cut {} short or wrote over it"),
        ]
        for name, spoil, told in cases:
            with self.subTest(name):
                wav = self.directory / name.replace(" ", "-") / "capture.wav"
                wav.parent.mkdir()

                def spoiled(pid, wav=wav, spoil=spoil):
                    if not holds_open(pid, wav):
                        return False
                    spoil(wav)
                    return True

                lines = self.play_on(wav, stopped=spoiled)
                self.assert_told(lines, "^zephyrtone: " + re.escape(told.format(wav)) + "$")

    def test_a_second_program_recording_to_the_same_file_is_refused(self):
        wav = self.directory / "capture.wav"
        first_directory = self.directory / "first"
        first_directory.mkdir()
        first_stderr = first_directory / "stderr"
        with zt_e2e.TmuxSession(launcher(first_directory, first_stderr), wav=wav) as first:
            first.wait_for_text("Press any key to enter the programme.")
            zt_e2e.poll(lambda: holds_open(first.program_pid(executable=program), wav),
                        zt_e2e.DEFAULT_TIMEOUT_S, lambda: f"{wav} was never opened")
            lines = self.play_on(wav)
            self.assert_told(lines, rf"^zephyrtone: cannot record to {re.escape(str(wav))}: "
                                    r"another program is recording to it$")
            first.type("x")
            first.wait_for_screen(MENU)
            first.type("4")
            first.keys("Enter")
            self.assertEqual(first.wait_for_exit(), 0, first_stderr.read_text())
        self.assertEqual(first_stderr.read_text(), "")
        problem = soak_analysis.wav_problem(wav)
        self.assertIsNone(problem, f"the first program's recording {wav}: {problem}")
        self.assertGreater(wav.stat().st_size, 44 + 48000)


if __name__ == "__main__":
    program = zt_e2e.program_from_argv()
    unittest.main()
