"""The generator on a device that keeps no time: ALSA's null plugin as the default device
(`pcm.!default { type null }` in ~/.asoundrc, as many containers and headless servers have it),
in a HOME of the test's own. It takes samples as fast as they come; the program says so once and
plays on its own clock: queued keys step one per tone, and the recording keeps real time.

Usage: python3 test_sound_null.py path/to/zephyrtone
"""

import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import wav_analysis as wa  # noqa: E402
import zt_e2e  # noqa: E402

program = None
STEPS = 15
# One tone of the generator.
TONE_S = wa.PERIODS_PER_TICK_TONE * wa.TIMER_PERIOD_S


class NullDeviceTest(unittest.TestCase):
    def play_steps(self, variables):
        """The generator at 440 Hz, then STEPS presses of w (10 Hz up each) sent at once. Returns
        the notices, the time from the keys to the last value on the screen, the seconds the
        program ran and its recording."""
        session = zt_e2e.TmuxSession(Path(program), wav=True, env=variables)
        home = session.directory
        (home / ".asoundrc").write_text("pcm.!default { type null }\n")
        told = home / "stderr"
        wrapper = home / "zephyrtone.sh"
        wrapper.write_text(f"#!/bin/sh\nexec {Path(program).resolve()} 2>{told}\n")
        wrapper.chmod(0o755)
        session.program = wrapper
        with session:
            started = time.monotonic()
            zt_e2e.enter_generator(session, "440")
            session.wait_for_text(" 440 Hz ")
            # A second of tone: the device has been judged by then.
            frames = lambda: max(0, session.wav_size() - 44) // 2
            zt_e2e.poll(lambda: frames() >= wa.RATE_HZ, 10, "a second of tone")
            sent = time.monotonic()
            session.type("w" * STEPS)
            session.wait_for_text(f" {440 + 10 * STEPS} Hz ", timeout_s=5)
            stepped_s = time.monotonic() - sent
            zt_e2e.poll(lambda: frames() >= wa.RATE_HZ * 2.5, 10, "the last pitch sounding")
            session.keys("Escape")
            session.wait_for_screen(zt_e2e.MENU)
            session.type("4")
            session.keys("Enter")
            zt_e2e.assert_ended(self, session, 0)
            ran_s = time.monotonic() - started
            wav = wa.read_wav(session.wav)
            lines = told.read_text().splitlines()
        return lines, stepped_s, ran_s, wav

    def test_a_device_that_keeps_no_time_is_told_once_and_the_tones_keep_real_time(self):
        dummy_lines, dummy_s, _, _ = self.play_steps({"SDL_AUDIODRIVER": "dummy"})
        self.assertEqual(dummy_lines, [])
        cases = [("SDL_AUDIODRIVER=alsa", {"SDL_AUDIODRIVER": "alsa"}),
                 # No server answers (and none is started for the program: a socket of nobody's).
                 ("SDL's own choice, no server answering",
                  {"SDL_AUDIODRIVER": "", "PULSE_SERVER": "unix:/nonexistent/zt-none"})]
        for name, variables in cases:
            with self.subTest(name):
                lines, stepped_s, ran_s, wav = self.play_steps(variables)
                print(f"{name}: {STEPS} steps in {stepped_s:.3f} s, the dummy driver's "
                      f"{dummy_s:.3f} s; {len(wav.samples) / wav.rate_hz:.2f} s recorded in "
                      f"{ran_s:.2f} s", file=sys.stderr)
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], r"^zephyrtone: sound device lost \(it took [0-9.]+ s "
                                           r"of sound in [0-9.]+ s\), playing silently$")
                # Queued keys step one per tone: the last is shown a tone after the one before.
                self.assertGreater(stepped_s, (STEPS - 1) * TONE_S)
                # The recording keeps real time: no more than the program ran.
                self.assertLessEqual(len(wav.samples) / wav.rate_hz, ran_s)
                # Every step sounds, in order, from one unbroken tone.
                spans = wa.sound_spans(wav.samples, threshold=200,
                                       bridge_frames=wav.rate_hz // 2000)
                self.assertEqual(len(spans), 1, f"the sound breaks: spans {spans[:10]}")
                onset, end = spans[0]
                expected_hz = [wa.TIMER_HZ / (wa.TIMER_HZ // (440 + 10 * step))
                               for step in range(STEPS + 1)]
                crossings = wa.rising_crossings(wav.samples, onset, end)
                runs = [r for r in wa.runs_of(crossings, wav.rate_hz, expected_hz)
                        if r.cycles >= 10]
                self.assertEqual([r.frequency_index for r in runs], list(range(STEPS + 1)))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = sys.argv.pop(1)
    unittest.main()
