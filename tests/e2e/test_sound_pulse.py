"""Plays tones through a real sound server that the test starts itself, a headless PulseAudio
with a null sink, records the sink's monitor, and measures that recording: the device path,
not only the program's own capture.

Usage: python3 test_sound_pulse.py path/to/zephyrtone   (the tone player is built beside it)
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import wav_analysis as wa  # noqa: E402

program = None
START_TIMEOUT_S = 15
RUN_TIMEOUT_S = 60


def wait_until(condition, timeout_s, what):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError(f"gave up waiting for {what}")


def gone(process):
    """True once the process has ended (a zombie counts: it plays nothing any more)."""
    try:
        state = Path(f"/proc/{process.pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, IndexError):
        return True
    return state in ("Z", "X")


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)


class SoundServer:
    """pulseaudio -n -F config, with its own home, runtime directory and socket."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.socket = scratch / "run" / "native"
        (scratch / "home").mkdir()
        (scratch / "run").mkdir()
        config = scratch / "server.pa"
        config.write_text(
            "load-module module-null-sink sink_name=zt format=s16le rate=48000 channels=1 "
            "norewinds=1\n"
            f"load-module module-native-protocol-unix socket={self.socket} auth-anonymous=1\n"
            "set-default-sink zt\n")
        self.env = dict(os.environ, HOME=str(scratch / "home"),
                        XDG_RUNTIME_DIR=str(scratch / "run"),
                        PULSE_SERVER=f"unix:{self.socket}",
                        PULSE_COOKIE=str(scratch / "home" / "cookie"))
        self.log = open(scratch / "server.log", "w")
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "-F", str(config), "--daemonize=no", "--exit-idle-time=-1",
             "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr"],
            env=self.env, stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)

    def ready(self):
        if self.process.poll() is not None:
            return False
        return self.pactl("info").returncode == 0

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True,
                              timeout=10)

    def configured_latency_us(self):
        sinks = self.pactl("list", "sinks").stdout
        found = re.search(r"Latency: \d+ usec, configured (\d+) usec", sinks)
        return int(found.group(1)) if found else None

    def close(self):
        stop(self.process)
        wait_until(lambda: gone(self.process), 10, "the sound server to end")
        self.log.close()


class PulseSoundTest(unittest.TestCase):
    def setUp(self):
        for tool in ("pulseaudio", "pactl", "parec"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is not installed (packages pulseaudio, pulseaudio-utils)")
        self.player = Path(program).resolve().parent / "tone_player"
        if not self.player.is_file():
            self.skipTest(f"no tone player beside {program}")
        self.scratch_dir = tempfile.TemporaryDirectory()
        self.scratch = Path(self.scratch_dir.name)
        self.server = SoundServer(self.scratch)
        self.recorder = None
        try:
            wait_until(self.server.ready, START_TIMEOUT_S, "the sound server")
        except AssertionError:
            log = (self.scratch / "server.log").read_text()
            self.server.close()
            self.scratch_dir.cleanup()
            self.skipTest(f"pulseaudio did not start here:\n{log}")

    def tearDown(self):
        if self.recorder is not None:
            stop(self.recorder)
        self.server.close()
        self.scratch_dir.cleanup()

    def record(self, path):
        """Records the sink's monitor; returns once the sink runs at the recorder's 10 ms, so
        that the first samples of a new stream are neither lost nor held back."""
        self.recorder = subprocess.Popen(
            ["parec", "-d", "zt.monitor", "--latency-msec=10", "--format=s16le",
             "--rate=48000", "--channels=1", "--file-format=wav", str(path)],
            env=self.server.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: (self.server.configured_latency_us() or 10 ** 9) <= 12000,
                   START_TIMEOUT_S, "the sink to run at 10 ms")

    def stop_recording(self):
        self.recorder.send_signal(signal.SIGINT)
        self.recorder.wait(timeout=10)
        self.recorder = None

    def test_the_server_receives_exactly_the_unbroken_tones_the_program_rendered(self):
        heard = self.scratch / "heard.wav"
        captured = self.scratch / "captured.wav"
        self.record(heard)
        plan = [(440, 40), (880, 20), (440, 20)]
        steps = [f"{frequency}:1x{count}" for frequency, count in plan] + ["idle", "sleep:300"]
        env = dict(self.server.env, SDL_AUDIODRIVER="pulseaudio", ZEPHYRTONE_WAV=str(captured))
        result = subprocess.run([self.player, *steps], env=env, capture_output=True, text=True,
                                timeout=RUN_TIMEOUT_S)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "", "the device did not open")
        self.stop_recording()

        # What the program rendered: every edge of the plan at its frame, then silence.
        rendered = wa.samples_of(captured)
        opening = wa.opening_boundary(wa.first_sound(rendered))
        self.assertIsNotNone(opening)
        tones = [(wa.divisor_of(f), 33) for f, count in plan for _ in range(count)]
        problems, _ = wa.compare_edges(rendered, tones, opening)
        self.assertEqual(problems, [])

        # What reached the sink: the same samples bit for bit. A server whose client falls
        # behind pads with silence (an underrun of a loaded machine, not a fault of the path):
        # such padding is told apart and reported, anything else fails.
        recorded = wa.samples_of(heard)
        at = wa.first_sound(recorded)
        self.assertIsNotNone(at, "nothing reached the sink")
        underruns = []
        unpadded = recorded[:at]
        position = wa.first_sound(rendered)
        sounding_end = max(i for i, s in enumerate(rendered) if s != 0) + 1
        while position < sounding_end:
            self.assertLess(at, len(recorded), "the recording ends early")
            if recorded[at] == rendered[position]:
                unpadded.append(recorded[at])
                at += 1
                position += 1
                continue
            padding = 0
            while at + padding < len(recorded) and recorded[at + padding] == 0:
                padding += 1
            self.assertGreater(padding, 0, f"frame {position} differs at the sink")
            underruns.append((position, padding))
            at += padding
        if underruns:
            print(f"underruns at the sink (frame, frames of padding): {underruns}",
                  file=sys.stderr)
        self.assertLessEqual(len(underruns), 2, "the device path keeps breaking up")

        # Measured on the sink's own recording, padding taken out: the pitch over 2 s.
        start = wa.first_sound(unpadded) + wa.RATE_HZ // 10
        measured = wa.frequency(unpadded, start, start + 2 * wa.RATE_HZ)
        self.assertAlmostEqual(measured, wa.TIMER_HZ / 2711, delta=0.05)
        # And the speaker falls silent at the end.
        tail = recorded[at + wa.RATE_HZ // 20:]
        self.assertGreater(len(tail), wa.RATE_HZ // 10, "the recording ends too soon")
        self.assertEqual(set(tail), {0}, "sound after the end")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = sys.argv.pop(1)
    unittest.main()
