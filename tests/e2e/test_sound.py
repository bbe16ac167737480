"""Plays tones with no sound device (SDL's dummy driver, so the engine's own clock) and measures
what ZEPHYRTONE_WAV recorded: pitch, joins, lengths, silence, and the pace of play_tone.

Usage: python3 test_sound.py path/to/zephyrtone   (the tone player is built beside it)
"""

import math
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import sound_servers as ss  # noqa: E402
import wav_analysis as wa  # noqa: E402
import zt_e2e  # noqa: E402

program = None
RUN_TIMEOUT_S = 60
# SDL's disk driver paces no better than its dummy one, so it is no device either; unlike the
# dummy driver it is not silence asked for by name, and the user is told.
NOTICE = "zephyrtone: no sound device (driver disk), playing silently\n"


def player():
    path = Path(program).resolve().parent / "tone_player"
    if not path.is_file():
        raise unittest.SkipTest(f"no tone player beside {program}")
    return path


def play(steps, wav, driver="dummy", stats=None):
    env = dict(os.environ, SDL_AUDIODRIVER=driver)
    env.pop("PULSE_SERVER", None)
    if wav is not None:
        env["ZEPHYRTONE_WAV"] = str(wav)
    if stats is not None:
        env["ZEPHYRTONE_AUDIO_STATS"] = str(stats)
    result = subprocess.run([player(), *steps], capture_output=True, text=True, env=env,
                            preexec_fn=ss.favoured, timeout=RUN_TIMEOUT_S)
    if result.returncode != 0:
        raise AssertionError(f"tone_player {steps} exited {result.returncode}: {result.stderr}")
    return result


def returns(stdout):
    return [float(line.split()[1]) for line in stdout.splitlines()
            if line.startswith("returned ")]


def buffer_frames(stdout):
    return next(int(line.split()[1]) for line in stdout.splitlines()
                if line.startswith("buffer "))


class SoundTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.wav = Path(self.scratch.name) / "heard.wav"

    def tearDown(self):
        self.scratch.cleanup()

    def recording(self):
        samples = wa.samples_of(self.wav)
        first = wa.first_sound(samples)
        self.assertIsNotNone(first, "nothing was heard")
        opening = wa.opening_boundary(first)
        self.assertIsNotNone(opening, f"sound starts at frame {first}, not at a boundary")
        return samples, opening

    def assert_edges(self, samples, tones, opening):
        problems, closing = wa.compare_edges(samples, tones, opening)
        self.assertEqual(problems, [])
        return closing

    def assert_silent_after(self, samples, frame):
        tail = samples[frame:]
        self.assertGreater(len(tail), wa.RATE_HZ // 10, "the recording ends too soon")
        loud = [i for i, s in enumerate(tail) if s != 0]
        self.assertEqual(loud[:1], [], f"sound {len(loud)} frames after the end")

    def test_without_a_device_one_notice_and_nothing_else_on_standard_error(self):
        result = play(["440:0.1"], None, driver="disk")
        self.assertEqual(result.stderr, NOTICE)
        # The dummy driver is the silence the user asked for: no news.
        result = play(["440:0.1"], None)
        self.assertEqual(result.stderr, "")
        # Where ALSA has no card it talks on standard error while it fails; that stays off.
        result = play(["440:0.1"], None, driver="alsa")
        if result.stderr:
            self.assertRegex(result.stderr, r"^zephyrtone: no sound device \(.+\), playing "
                                            r"silently\n$")

    def test_the_notice_names_the_cause_of_each_output_that_failed(self):
        """No server anywhere: PipeWire's own stream fails first, libpulse's next and SDL's
        outputs after them; the user learns all three, PipeWire's first, not only the last of
        SDL's."""
        with tempfile.TemporaryDirectory() as run:
            env = dict(os.environ, XDG_RUNTIME_DIR=run)
            for name in ("SDL_AUDIODRIVER", "PULSE_SERVER", "PIPEWIRE_REMOTE"):
                env.pop(name, None)
            result = subprocess.run([player(), "440:0.1"], capture_output=True, text=True,
                                    env=env, timeout=RUN_TIMEOUT_S)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stderr, r"^zephyrtone: no sound device \(no PipeWire server "
                                        r"\([^)]+\); PulseAudio: [^;]+; [^;]+\), playing "
                                        r"silently\n$")

    def test_with_almost_no_file_handles_nothing_but_the_notice_reaches_standard_error(self):
        """At `ulimit -n 5` the audio libraries cannot make their pipes, and say so on
        standard error: that stays off, and the notice tells why no output opened."""
        for driver in ("", "pulseaudio", "alsa"):
            with self.subTest(SDL_AUDIODRIVER=driver), \
                    tempfile.TemporaryDirectory() as scratch:
                told = Path(scratch) / "stderr"
                wrapper = Path(scratch) / "zephyrtone.sh"
                # The shell's own redirection needs a handle above the limit: made first.
                wrapper.write_text(f"#!/bin/sh\nexec 2>{told}\nulimit -n 5\n"
                                   f"exec {Path(program).resolve()}\n")
                wrapper.chmod(0o755)
                with zt_e2e.TmuxSession(wrapper, env={"SDL_AUDIODRIVER": driver}) as session:
                    session.wait_for_text("Press any key to enter the programme.")
                    session.type("x")
                    session.wait_for_screen(zt_e2e.MENU)
                    session.type("4")
                    session.keys("Enter")
                    zt_e2e.assert_ended(self, session, 0)
                text = told.read_text()
                self.assertRegex(text, r"^zephyrtone: no sound device \(.*Too many open files"
                                       r".*\), playing silently\n$")

    def test_the_program_gives_the_notice_once_at_start_up(self):
        result = zt_e2e.run_redirected(Path(program).resolve(), b"4\r",
                                       env={"SDL_AUDIODRIVER": "disk"})
        self.assertEqual(result.stderr.decode(), NOTICE)

    def test_a_repeated_tone_is_one_unbroken_wave_of_the_divisors_pitch(self):
        count = 110
        result = play([f"440:1x{count}", "idle", "sleep:300"], self.wav)
        samples, opening = self.recording()
        closing = self.assert_edges(samples, [(2711, 33)] * count, opening)
        start = int(wa.frame_of_clock(wa.boundary_clock(opening))) + wa.RATE_HZ
        measured = wa.frequency(samples, start, start + 2 * wa.RATE_HZ)
        self.assertAlmostEqual(measured, wa.CLOCK_HZ / 2711, delta=0.05)
        # No gap: the wave keeps its level from the first ramp to the last.
        opened = int(wa.frame_of_clock(wa.boundary_clock(opening)))
        peaks = wa.envelope(samples, opened + 200, int(closing) - 100, width=64)
        self.assertGreater(min(peaks), 0.9 * wa.LEVEL)
        self.assert_silent_after(samples, int(closing) + wa.RAMP_FRAMES + wa.RATE_HZ // 40)
        self.assert_paced_by_the_sample_clock(result.stdout, opening, count)

    def assert_paced_by_the_sample_clock(self, stdout, opening, count):
        """Call 1 finds the speaker idle and call 2 the first tone not yet started: both return
        at once. Call n >= 3 returns once tone n - 1, sounding alone, ends within the lead: when
        our own clock renders, at its deadline, the buffer before the one in which that tone
        ends. Against those deadlines the returns may be late by scheduling, never early, and
        they must not drift."""
        frames = buffer_frames(stdout)
        times = returns(stdout)
        self.assertEqual(len(times), count)
        due = []
        for n in range(3, count + 1):
            boundary = opening + 33 * (n - 1)
            frame = boundary * wa.PERIOD_CLOCKS * wa.RATE_HZ // wa.CLOCK_HZ
            due.append((frame // frames - 1) * frames / wa.RATE_HZ)
        late = [t - d for t, d in zip(times[2:], due)]
        # The clock's start is not known: take the earliest return as on time. Half the returns
        # stand within 3 ms of their deadlines, whatever the machine does: a wake-up of a busy
        # machine comes late now and then (a tenth of them more than 3 ms late, with every core
        # taken by a make test beside), a release off the clock's deadlines shifts most of them.
        spread = sorted(x - min(late) for x in late)
        self.assertLess(spread[len(spread) // 2], 0.003, "returns wander from the clock")
        # No drift: the mean interval is one tone, 33 periods, to within a frame. A return is
        # never early, only late by scheduling: the earliest of the first twenty and of the last
        # twenty stand for the clock (medians of ten wandered 2.7 ms with three make test runs
        # beside, 25 us a tone).
        early = min(late[:20])
        later = min(late[-20:])
        drift = abs(later - early) / (len(late) - 20)
        tone_s = 33 * wa.PERIOD_CLOCKS / wa.CLOCK_HZ
        self.assertLess(drift, 1 / wa.RATE_HZ,
                        f"{drift * 1e6:.2f} us a tone off {tone_s * 1e3:.4f} ms")

    def test_pitch_changes_exactly_at_the_joins(self):
        # Low tones droop under the coupling, which moves their crossings; 200 Hz still keeps them
        # within a tenth of a frame of the edges.
        plan = [(440, 3), (880, 3), (1000, 2), (200, 2), (4000, 3), (440, 2)]
        steps = [f"{f}:1x{n}" for f, n in plan] + ["idle", "sleep:300"]
        play(steps, self.wav)
        samples, opening = self.recording()
        tones = [(wa.divisor_of(f), 33) for f, n in plan for _ in range(n)]
        closing = self.assert_edges(samples, tones, opening)
        self.assert_silent_after(samples, int(closing) + wa.RAMP_FRAMES + wa.RATE_HZ // 40)

    def test_a_tone_too_high_to_hear_is_silent_and_keeps_its_length(self):
        play(["440:1x3", "32767:1x6", "0:1x3", "440:1x3", "idle", "sleep:300"], self.wav)
        samples, opening = self.recording()
        tones = ([(2711, 33)] * 3 + [(36, 33)] * 6 + [(18, 33)] * 3 + [(2711, 33)] * 3)
        self.assert_edges(samples, tones, opening)
        quiet_from = int(wa.frame_of_clock(wa.boundary_clock(opening + 99))) + 480
        quiet_to = int(wa.frame_of_clock(wa.boundary_clock(opening + 12 * 33))) - 48
        quiet = samples[quiet_from:quiet_to]
        self.assertLess(max(abs(s) for s in quiet), 0.02 * wa.LEVEL)
        steps = max(abs(b - a) for a, b in zip(quiet, quiet[1:]))
        self.assertLessEqual(steps, 2, "a whistle where silence belongs")

    def test_single_tones_sound_for_their_length_in_periods(self):
        plan = [("440:1", 33), ("880:2", 66), ("440:0.5", 16), ("1000:3", 99)]
        steps = []
        for step, _ in plan:
            steps += [step, "idle", "sleep:100"]
        play(steps, self.wav)
        samples = wa.samples_of(self.wav)
        regions = wa.sound_regions(samples)
        self.assertEqual(len(regions), len(plan), regions)
        for (first, last), (step, periods) in zip(regions, plan):
            opening = wa.opening_boundary(first)
            self.assertIsNotNone(opening, f"{step} does not start at a boundary")
            divisor = wa.divisor_of(int(step.split(":")[0]))
            problems, closing = wa.compare_edges(samples, [(divisor, periods)], opening)
            self.assertEqual(problems, [], step)
            # The gate's ramps are alike, so their half-level points lie one length apart. The
            # 9-frame peak window finds each end 4 frames outside its point; where the wave's
            # edges fall in the ramps (the tone's phase against the frames) moves them a few more.
            on, off = wa.half_level_span(samples, first, last + 1)
            length = periods * wa.PERIOD_CLOCKS * wa.RATE_HZ / wa.CLOCK_HZ
            self.assertLess(abs((off - on - 8) - length), 6, f"{step}: {off - on} frames")
            self.assertLess(last - closing, wa.RAMP_FRAMES + wa.RATE_HZ // 40, step)

    def test_duration_zero_and_silence_cut_a_long_tone_off(self):
        stats = Path(self.scratch.name) / "stats"
        play(["440:10", "sleep:300", "5:0", "sleep:150", "440:10", "sleep:200", "cut",
              "sleep:150"], self.wav, stats=stats)
        samples = wa.samples_of(self.wav)
        regions = wa.sound_regions(samples)
        self.assertEqual(len(regions), 2, regions)
        # The player's sleeps are on the wall clock, the recording on our own clock, which a
        # busy machine holds up now and then (it makes the buffers up at once after): a call
        # lands that much earlier in the recording. Its own figure says by how much at most.
        late_s = int(dict(line.split() for line in stats.read_text().splitlines())
                     ["late_max_ns"]) / 1e9
        for (first, last), (name, expected_s) in zip(regions,
                                                     [("duration 0", 0.3), ("silence", 0.2)]):
            on, off = wa.half_level_span(samples, first, last + 1)
            heard_s = (off - on) / wa.RATE_HZ
            # Start and cut each come at the first boundary the clock renders after the call:
            # within a buffer (10.7 ms) and a period (1.7 ms) of it, and of the clock's lateness.
            self.assertGreater(heard_s, expected_s - 0.015 - late_s, f"{name}, late {late_s}")
            self.assertLess(heard_s, expected_s + 0.03 + late_s, f"{name}, late {late_s}")
            # Then the speaker is quiet within a few tens of milliseconds.
            self.assertLess(last - off, wa.RAMP_FRAMES + wa.RATE_HZ // 40, name)

    def test_the_recording_stays_valid_when_the_process_is_killed(self):
        env = dict(os.environ, SDL_AUDIODRIVER="dummy", ZEPHYRTONE_WAV=str(self.wav))
        for sig in (signal.SIGTERM, signal.SIGKILL):
            process = subprocess.Popen([player(), "440:1x100"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                if self.wav.exists() and self.wav.stat().st_size > 44 + 2 * wa.RATE_HZ:
                    break
                time.sleep(0.01)
            process.send_signal(sig)
            process.wait(timeout=10)
            samples = wa.samples_of(self.wav)
            self.assertGreaterEqual(len(samples), wa.RATE_HZ, sig)
            self.assertEqual(self.wav.stat().st_size, 44 + 2 * len(samples), sig)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = sys.argv.pop(1)
    unittest.main()
