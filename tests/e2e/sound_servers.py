"""What the tests that play through a real sound server share, whichever server it is: polling
with a deadline, ending the server's processes, and the checks of the program's own capture and
of the recording the server made of it.
"""

import os
import shutil
import signal
import sys
import tempfile
import time
from pathlib import Path

import wav_analysis as wa

START_TIMEOUT_S = 15


def wait_until(condition, timeout_s, what):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError(f"gave up waiting for {what}")


def gone(pid):
    """True once the process has ended (a zombie counts: it plays nothing any more)."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, IndexError):
        return True
    return state in ("Z", "X")


def end(pid, process=None):
    """SIGTERM, then SIGKILL after 5 s; waits until it is gone. With its Popen, a process that
    has already been waited for is left alone: its PID may be another's by now."""
    for sent in (signal.SIGTERM, signal.SIGKILL):
        if (process is not None and process.poll() is not None) or gone(pid):
            break
        try:
            os.kill(pid, sent)
        except ProcessLookupError:
            break
        try:
            wait_until(lambda: gone(pid), 5, f"process {pid} to end")
        except AssertionError:
            continue
    if process is not None:
        process.wait(timeout=5)


def assert_rendered(test, captured, plan):
    """The program's own capture holds every edge of `plan` ([(hertz, tones), ...], 33 periods
    a tone) at its frame, then silence; returns its samples."""
    rendered = wa.samples_of(captured)
    opening = wa.opening_boundary(wa.first_sound(rendered))
    test.assertIsNotNone(opening)
    tones = [(wa.divisor_of(f), 33) for f, count in plan for _ in range(count)]
    problems, _ = wa.compare_edges(rendered, tones, opening)
    test.assertEqual(problems, [])
    return rendered


def unpad(recorded, rendered, test):
    """The sink's recording from its first sound with the silence of server-side underruns
    taken out, matched frame for frame against the rendered sound; the underruns as (frame,
    frames of padding), and where in the recording the rendered sound ends. Any other
    difference fails the test."""
    at = wa.first_sound(recorded)
    test.assertIsNotNone(at, "nothing reached the sink")
    position = wa.first_sound(rendered)
    sounding_end = max(i for i, s in enumerate(rendered) if s != 0) + 1
    unpadded = []
    underruns = []
    while position < sounding_end:
        test.assertLess(at, len(recorded), "the recording ends early")
        if recorded[at] == rendered[position]:
            unpadded.append(recorded[at])
            at += 1
            position += 1
            continue
        padding = 0
        while at + padding < len(recorded) and recorded[at + padding] == 0:
            padding += 1
        test.assertGreater(padding, 0, f"frame {position} differs at the sink")
        underruns.append((position, padding))
        at += padding
    return unpadded, underruns, at


def assert_sink_heard(test, recorded, rendered):
    """What reached the sink is the rendered sound bit for bit, apart from the silence a server
    pads with when its client falls behind (an underrun of a loaded machine, not a fault of the
    path): that is told apart and reported, twice at the most. Then the sink falls silent.
    Returns the sink's sound with the padding taken out."""
    unpadded, underruns, at = unpad(recorded, rendered, test)
    if underruns:
        print(f"underruns at the sink (frame, frames of padding): {underruns}", file=sys.stderr)
    test.assertLessEqual(len(underruns), 2, "the device path keeps breaking up")
    # And the speaker falls silent at the end.
    tail = recorded[at + wa.RATE_HZ // 20:]
    test.assertGreater(len(tail), wa.RATE_HZ // 10, "the recording ends too soon")
    test.assertEqual(set(tail), {0}, "sound after the end")
    return unpadded


class ServerFixture:
    """For a test case that plays the tone player through a server of its own: a scratch
    directory, the server started in it (or the case skipped where it cannot run here), and
    the recorder and the server ended after the case. The server has ready(), log_text() and
    close()."""

    def start_server(self, program, tools, packages, new_server, name):
        for tool in tools:
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is not installed (packages {packages})")
        self.player = Path(program).resolve().parent / "tone_player"
        if not self.player.is_file():
            self.skipTest(f"no tone player beside {program}")
        self.scratch_dir = tempfile.TemporaryDirectory()
        self.scratch = Path(self.scratch_dir.name)
        self.recorder = None
        self.server = new_server(self.scratch)
        try:
            wait_until(self.server.ready, START_TIMEOUT_S, f"the {name} server")
        except AssertionError:
            log = self.server.log_text()
            self.server.close()
            self.scratch_dir.cleanup()
            self.skipTest(f"{name} did not start here:\n{log}")

    def tearDown(self):
        if self.recorder is not None:
            end(self.recorder.pid, self.recorder)
        self.server.close()
        self.scratch_dir.cleanup()

    def stop_recording(self):
        self.recorder.send_signal(signal.SIGINT)
        self.recorder.wait(timeout=10)
        self.recorder = None
