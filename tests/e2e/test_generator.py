"""The tone generator in an 80x25 terminal: the start value, the value line, the step keys,
Esc back to the menu, and what a recording of the speaker holds.

Usage: python3 test_generator.py path/to/zephyrtone
"""

import shutil
import tempfile
import unittest
from pathlib import Path

import wav_analysis
import zt_e2e
from zt_e2e import MENU, PROMPT, Screen, enter_generator

program = None

def value_screen(line):
    """While the loop runs: the value line alone on row 1, the cursor hidden on row 2."""
    return Screen.of([line], 2, 1, False)


def leave_generator(session):
    session.keys("Escape")
    session.wait_for_screen(MENU)


def run_scenarios(test, scenarios, **session_options):
    """Runs each (name, function(session)) against a program of its own, a few at a time."""

    def job(scenario):
        def run():
            with zt_e2e.TmuxSession(program, **session_options) as session:
                scenario(session)
        return run

    failures = zt_e2e.run_in_parallel([job(s) for _, s in scenarios])
    for (name, _), failure in zip(scenarios, failures):
        with test.subTest(scenario=name):
            if failure is not None:
                raise failure


# (name, start value typed, [(keys typed, value line expected after them), ...])
STEPS = [
    ("start 37", "37", [("", " 37 Hz    .037 KHz")]),
    ("start 100", "100", [("", " 100 Hz    .1 KHz")]),
    ("start 440", "440", [("", " 440 Hz    .44 KHz")]),
    ("start 440.7, q, a, a", "440.7", [
        ("", " 440 Hz    .44 KHz"), ("q", " 441 Hz    .441 KHz"), ("a", " 440 Hz    .44 KHz"),
        ("a", " 439 Hz    .439 KHz")]),
    ("start 999", "999", [("", " 999 Hz    .999 KHz")]),
    ("start 1000", "1000", [("", " 1000 Hz    1 KHz")]),
    ("start 1234", "1234", [("", " 1234 Hz    1.234 KHz")]),
    ("start 10000", "10000", [("", " 10000 Hz    10 KHz")]),
    ("start 32767", "32767", [("", " 32767 Hz    32.767 KHz")]),
    ("start 5000, every step key", "5000", [
        ("", " 5000 Hz    5 KHz"), ("q", " 5001 Hz    5.001 KHz"), ("a", " 5000 Hz    5 KHz"),
        ("w", " 5010 Hz    5.01 KHz"), ("s", " 5000 Hz    5 KHz"), ("e", " 5100 Hz    5.1 KHz"),
        ("d", " 5000 Hz    5 KHz"), ("r", " 6000 Hz    6 KHz"), ("f", " 5000 Hz    5 KHz")]),
    # At a bound the raising (or lowering) keys stay there; the next opposite step shows
    # that the value was held exactly at the bound.
    ("the upper bound under q, w, e, r", "32767", [
        ("", " 32767 Hz    32.767 KHz"), ("qwer", " 32767 Hz    32.767 KHz"),
        ("a", " 32766 Hz    32.766 KHz")]),
    ("the lower bound under a, s, d, f", "37", [
        ("", " 37 Hz    .037 KHz"), ("asdf", " 37 Hz    .037 KHz"), ("q", " 38 Hz    .038 KHz")]),
    ("r less than 1000 below the top", "31768", [
        ("", " 31768 Hz    31.768 KHz"), ("r", " 32767 Hz    32.767 KHz")]),
    ("f from 500", "500", [("", " 500 Hz    .5 KHz"), ("f", " 37 Hz    .037 KHz")]),
]

CLAMPED_STARTS = [("", " 37 Hz    .037 KHz"), ("0", " 37 Hz    .037 KHz"),
                  ("-5", " 37 Hz    .037 KHz"), ("36.9", " 37 Hz    .037 KHz"),
                  ("1E5", " 32767 Hz    32.767 KHz"), ("32767.9", " 32767 Hz    32.767 KHz"),
                  ("37", " 37 Hz    .037 KHz"), ("32767", " 32767 Hz    32.767 KHz")]


class ValueLines(unittest.TestCase):
    def test_start_values_and_step_keys(self):
        def scenario(start, steps):
            def run(session):
                enter_generator(session, start)
                for keys, line in steps:
                    session.type(keys)
                    session.wait_for_screen(value_screen(line))
            return run

        run_scenarios(self, [(name, scenario(start, steps)) for name, start, steps in STEPS])

    def test_clamped_start_values_each_entry_asks_again(self):
        """Esc leads to the menu on a cleared screen; "1" asks for a new start value."""

        def run(session):
            for number, (start, line) in enumerate(CLAMPED_STARTS):
                enter_generator(session, start, from_title=number == 0)
                session.wait_for_screen(value_screen(line))
                leave_generator(session)

        run_scenarios(self, [("clamped start values", run)])

    def test_refused_start_value_is_asked_again(self):
        def run(session):
            enter_generator(session, "abc")
            session.wait_for_screen(Screen.of(
                [PROMPT + "abc", "", "Redo from start", PROMPT], 4, len(PROMPT) + 1, True))
            session.type("440")
            session.keys("Enter")
            session.wait_for_screen(value_screen(" 440 Hz    .44 KHz"))

        run_scenarios(self, [("abc, then 440", run)])


class StartOption(unittest.TestCase):
    """--start VALUE goes straight into the generator as typing 1 Enter VALUE Enter at the menu
    does: the same value lines, clamped the same, the same steps after."""

    def test_every_start_value_as_typed(self):
        def scenario(start, steps):
            def run():
                with zt_e2e.TmuxSession(program, args=["--start", start]) as session:
                    for keys, line in steps:
                        session.type(keys)
                        session.wait_for_screen(value_screen(line))
                    leave_generator(session)
            return run

        cases = [(name, start, steps) for name, start, steps in STEPS]
        # An empty value is refused as an option without one, though the prompt takes an empty
        # line (as 37).
        cases += [(f"clamped {start}", start, [("", line)]) for start, line in CLAMPED_STARTS
                  if start]
        failures = zt_e2e.run_in_parallel([scenario(start, steps) for _, start, steps in cases])
        for (name, _, _), failure in zip(cases, failures):
            with self.subTest(scenario=name):
                if failure is not None:
                    raise failure


class OtherKeys(unittest.TestCase):
    """Keys that are not step keys change nothing. Each scenario ends with a step key whose
    line can only appear once every key before it was taken, then one more as a probe: a key
    that had moved the value would leave the probe's line unreachable."""

    def test_capitals_digits_cursor_and_function_keys_change_nothing(self):
        def keys_then(raise_value, ignored):
            def run(session):
                start, first, probe = ((" 440 Hz    .44 KHz", " 441 Hz    .441 KHz",
                                        " 442 Hz    .442 KHz") if raise_value else
                                       (" 5000 Hz    5 KHz", " 4999 Hz    4.999 KHz",
                                        " 4998 Hz    4.998 KHz"))
                enter_generator(session, "440" if raise_value else "5000")
                session.wait_for_screen(value_screen(start))
                for kind, keys in ignored:
                    if kind == "type":
                        session.type(keys)
                    else:
                        session.keys(*keys.split())
                step = "q" if raise_value else "a"
                session.type(step)
                session.wait_for_screen(value_screen(first))
                session.type(step)
                session.wait_for_screen(value_screen(probe))
            return run

        run_scenarios(self, [
            ("capitals Q W E R, digits", keys_then(True, [("type", "QWER0123456789")])),
            ("capitals A S D F", keys_then(False, [("type", "ASDF")])),
            ("cursor keys", keys_then(True, [("key", "Up Down Left Right Home End PPage NPage "
                                                     "IC DC")])),
            ("function keys", keys_then(True, [("key", "F1 F2 F5 F10 F11 F12")])),
            ("Enter, Tab, Backspace, Ctrl-C, Alt-q", keys_then(False, [
                ("key", "Enter Tab BSpace C-c M-q M-a")])),
        ])


class TypedAhead(unittest.TestCase):
    def test_keys_typed_faster_than_the_loop_apply_one_per_pass(self):
        """With standard output a file, every pass leaves its value line there."""

        def run(session):
            def wait_for_output(text, after=None):
                def since():
                    out = session.stdout_bytes()
                    return out.rpartition(after)[2] if after is not None else out

                zt_e2e.poll(lambda: text in since(),
                            zt_e2e.DEFAULT_TIMEOUT_S,
                            lambda: f"no {text!r} after {after!r} in standard output "
                                    f"{session.stdout_bytes()!r}")

            wait_for_output(b"Press any key to enter the programme.")
            session.type("x")
            wait_for_output(b"4 = Exit\r\n? ")
            session.type("1")
            session.keys("Enter")
            wait_for_output(PROMPT.encode())
            session.type("440")
            session.keys("Enter")
            wait_for_output(b" 440 Hz")
            session.type("qqqqw")
            wait_for_output(b" 454 Hz")
            session.keys("Escape")
            wait_for_output(b"4 = Exit\r\n? ", after=b" 454 Hz")
            session.type("4")
            session.keys("Enter")
            self.assertEqual(session.wait_for_exit(), 0)
            lines = session.stdout_bytes().split(b"\r\n")
            values = [line for line in lines if line.endswith(b" KHz")]
            first_key = values.index(b" 441 Hz    .441 KHz")
            self.assertTrue(all(v == b" 440 Hz    .44 KHz" for v in values[:first_key]))
            # The five keys were waiting together: one is taken on each of five passes.
            self.assertEqual(values[first_key:first_key + 5], [
                b" 441 Hz    .441 KHz", b" 442 Hz    .442 KHz", b" 443 Hz    .443 KHz",
                b" 444 Hz    .444 KHz", b" 454 Hz    .454 KHz"])
            self.assertTrue(all(v == b" 454 Hz    .454 KHz" for v in values[first_key + 5:]))

        run_scenarios(self, [("qqqqw at once", run)], redirect_stdout=True)


class Recording(unittest.TestCase):
    """What the speaker played, recorded with ZEPHYRTONE_WAV (no sound device needed)."""

    # Start value, then one key per change; each pitch is held for a while before the next.
    KEYS = [("440", None), ("w", 450), ("e", 550), ("r", 1550), ("s", 1540)]
    HOLD_S = 0.4
    SILENCE = 200  # of 32767: well below the tone, well above rounding noise

    def test_one_unbroken_tone_changing_only_at_joins(self):
        recorded = {}

        def run(session):
            enter_generator(session, self.KEYS[0][0])
            session.wait_for_screen(value_screen(" 440 Hz    .44 KHz"))
            for key, hertz in self.KEYS[1:] + [(None, None)]:
                size = session.wav_size()
                # 48 kHz 16-bit mono at most: wait until the pitch has been held long enough.
                zt_e2e.poll(lambda: session.wav_size() >= size + 2 * 48000 * self.HOLD_S,
                            zt_e2e.DEFAULT_TIMEOUT_S, lambda: "the recording does not grow")
                if key is None:
                    break
                session.type(key)
                session.wait_for_text(f" {hertz} Hz")
            leave_generator(session)
            # The tone queued before Esc plays out by itself; ending the program would cut it.
            zt_e2e.poll(lambda: wav_analysis.ends_in_silence(
                            wav_analysis.read_wav(session.wav), 0.02, self.SILENCE),
                        zt_e2e.DEFAULT_TIMEOUT_S, lambda: "the tone goes on after Esc")
            session.type("4")
            session.keys("Enter")
            self.assertEqual(session.wait_for_exit(), 0)
            recorded["wav"] = wav_analysis.read_wav(session.wav)

        run_scenarios(self, [("440 w e r s", run)], wav=True)
        if "wav" not in recorded:
            return
        wav = recorded["wav"]
        divisors = [1193180 // 440] + [1193180 // h for _, h in self.KEYS[1:]]
        expected_hz = [1193180 / d for d in divisors]

        spans = wav_analysis.sound_spans(wav.samples, threshold=self.SILENCE,
                                         bridge_frames=wav.rate_hz // 2000)
        self.assertEqual(len(spans), 1, f"the sound breaks: spans {spans[:10]}")
        onset, end = spans[0]
        tone = wav.tone_frames()
        tones = (end - onset) / tone
        # The sound starts at a timer period and stops when the last tone's periods are done;
        # the gate's ramps add a little at both ends.
        self.assertLess(abs(tones - round(tones)) * tone, 0.004 * wav.rate_hz,
                        f"sound of {tones} tones")

        crossings = wav_analysis.rising_crossings(wav.samples, onset, end)
        runs = wav_analysis.runs_of(crossings, wav.rate_hz, expected_hz)
        runs = [r for r in runs if r.cycles >= 3]
        self.assertEqual([r.frequency_index for r in runs], list(range(len(expected_hz))),
                         "pitches heard, in order")
        for run, hertz in zip(runs, expected_hz):
            self.assertAlmostEqual(run.frequency_hz(wav.rate_hz), hertz, delta=hertz * 1e-4)
            # Held at least for the wait above, in whole tones.
            self.assertGreater(run.last_crossing - run.first_crossing, tone)
        for before, after in zip(runs, runs[1:]):
            # A new pitch starts at the next half-cycle edge after a join of two tones; the
            # cycle that spans the join mixes both.
            old_period = wav.rate_hz / expected_hz[before.frequency_index]
            joins_passed = (after.first_crossing - onset) / tone
            join = onset + round(joins_passed) * tone
            ramp = 0.003 * wav.rate_hz  # the onset is found a little after the sound starts
            self.assertGreaterEqual(join, before.last_crossing - ramp,
                                    f"pitch changed before the join at {join}")
            self.assertLessEqual(join, after.first_crossing + ramp,
                                 f"pitch changed {after.first_crossing - join} frames after the"
                                 f" join at {join}, old period {old_period}")
            self.assertLessEqual(after.first_crossing - before.last_crossing, 2.5 * old_period)

    def test_a_key_changes_the_pitch_one_tone_later(self):
        """With input redirected every pass takes one byte, so the passes are known exactly:
        the tone queued in the pass that reads "w" is still 440 Hz; the next one is 450 Hz."""
        directory = Path(tempfile.mkdtemp(prefix="zt-e2e-"))
        try:
            wav_path = directory / "capture.wav"
            # Passes 1-4 read "z", pass 5 reads "w", passes 6-8 read "z"; then input ends.
            result = zt_e2e.run_redirected(program, b"x1\r440\rzzzzwzzz", wav=wav_path)
            self.assertEqual(result.status, 0, result.stderr)
            wav = wav_analysis.read_wav(wav_path)
        finally:
            shutil.rmtree(directory, ignore_errors=True)
        spans = wav_analysis.sound_spans(wav.samples, threshold=self.SILENCE,
                                         bridge_frames=wav.rate_hz // 2000)
        self.assertEqual(len(spans), 1, f"the sound breaks: spans {spans[:10]}")
        onset, end = spans[0]
        tone = wav.tone_frames()
        crossings = wav_analysis.rising_crossings(wav.samples, onset, end)
        expected_hz = [1193180 / 2711, 1193180 / 2651]
        runs = [r for r in wav_analysis.runs_of(crossings, wav.rate_hz, expected_hz)
                if r.cycles >= 3]
        self.assertEqual([r.frequency_index for r in runs], [0, 1])
        # Five tones of 440 Hz (passes 1 to 5), then 450 Hz from the join after them.
        self.assertAlmostEqual((runs[0].last_crossing - onset) / tone, 5, delta=0.1)
        self.assertAlmostEqual((runs[1].first_crossing - onset) / tone, 5, delta=0.1)


if __name__ == "__main__":
    program = zt_e2e.program_from_argv()
    unittest.main()
