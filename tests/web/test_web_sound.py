"""What the browser build's speaker plays: the samples the audio worklet took from the program,
kept by the page's test tap (?tap), measured edge by edge against the timer's own rules, and the
page's recording (?record) of the same run.

Usage: /usr/bin/python3 test_web_sound.py path/to/build/web
"""

import struct
from array import array
import sys
import unittest

import zt_web  # noqa: I001  (puts the terminal tests' helpers on the path)
import wav_analysis
from zt_e2e import MENU, PROMPT, Screen

import test_generator  # the terminal build's keys, holds and level for its recording test

folder = None
server = None
browser = None

RATE_HZ = wav_analysis.RATE_HZ
TONE_FRAMES = wav_analysis.Recording(RATE_HZ, 1, None).tone_frames()  # 2718.87...
KEYS = test_generator.Recording.KEYS  # start value, then (key, Hz shown) per change
HOLD_S = test_generator.Recording.HOLD_S
SILENCE = test_generator.Recording.SILENCE


def setUpModule():
    global server, browser
    server = zt_web.WebServer(folder).__enter__()
    browser = zt_web.Browser().__enter__()


def tearDownModule():
    if browser is not None:
        browser.close()
    if server is not None:
        server.close()


def value_screen(line):
    return Screen.of([line], 2, 1, False)


def play_the_keys(page):
    """From the title screen into the generator at 440 Hz, each key's pitch held a while, Esc,
    and the queued tone played out; returns the tap's (rate, samples, underruns)."""
    page.wait_for_text("Press any key to enter the programme.")
    page.type("x")
    page.wait_for_screen(MENU)
    page.type("1")
    page.keys("Enter")
    page.wait_for_screen(Screen.of([PROMPT], 1, len(PROMPT) + 1, True))
    page.type(KEYS[0][0])
    page.keys("Enter")
    page.wait_for_screen(value_screen(" 440 Hz    .44 KHz"))
    for key, hertz in KEYS[1:] + [(None, None)]:
        size = len(page.tapped()[1])
        zt_web.poll(lambda: len(page.tapped()[1]) >= size + RATE_HZ * HOLD_S,
                    zt_web.DEFAULT_TIMEOUT_S, lambda: "the tap does not grow")
        if key is None:
            break
        page.type(key)
        page.wait_for_text(f" {hertz} Hz")
    page.keys("Escape")
    page.wait_for_screen(MENU)
    last = [None]

    def quiet():
        last[0] = page.tapped()
        recording = wav_analysis.Recording(last[0][0], 1, last[0][1])
        return wav_analysis.ends_in_silence(recording, 0.02, SILENCE)

    zt_web.poll(quiet, zt_web.DEFAULT_TIMEOUT_S, lambda: "the tone goes on after Esc")
    return last[0]


def tones_heard(samples, onset, end, divisors):
    """The runs of whole cycles of each divisor's pitch, and [(divisor, 33 periods)] per tone:
    the pitches in order, each run's tones counted up to the join nearest to where the next
    pitch starts."""
    expected_hz = [wav_analysis.CLOCK_HZ / d for d in divisors]
    crossings = wav_analysis.rising_crossings(samples, onset, end)
    runs = [r for r in wav_analysis.runs_of(crossings, RATE_HZ, expected_hz) if r.cycles >= 3]
    joins = [round((run.first_crossing - onset) / TONE_FRAMES) for run in runs[1:]]
    total = round((end - onset) / TONE_FRAMES)
    tones = []
    for run, start, stop in zip(runs, [0] + joins, joins + [total]):
        tones += [(divisors[run.frequency_index], wav_analysis.PERIODS_PER_TICK_TONE)] * (
            stop - start)
    return runs, tones


def openings(first_nonzero):
    """Period boundaries at which the gate may have opened, given the first audible frame:
    the one whose ramp starts there, and its neighbours' in case the first ramp sample
    rounded to zero."""
    found = []
    for frame in range(first_nonzero - 2, first_nonzero + 1):
        boundary = wav_analysis.opening_boundary(frame)
        if boundary is not None:
            found.append(boundary)
    return found


class TappedSamples(unittest.TestCase):
    def test_every_edge_where_the_timer_puts_it(self):
        """One unbroken sound, the pitches of 440 w e r s in order, and every edge of the square
        within a tenth of a frame of where the timer's rules put it for tones of 33 periods
        each (2718 or 2719 whole frames at 48 kHz), across every join: a tone a frame long or
        short, a gap or a click at a join moves every edge after it."""
        page = zt_web.start_page(browser, server, "?tap")
        try:
            rate, samples, underruns = play_the_keys(page)
        finally:
            page.close()
        print(f"tap: {len(samples)} frames at {rate} Hz, {underruns} frames of underrun",
              file=sys.stderr)
        self.assertEqual(rate, RATE_HZ, "the AudioContext does not run at 48 kHz")
        divisors = [wav_analysis.CLOCK_HZ // int(KEYS[0][0])] + [
            wav_analysis.CLOCK_HZ // hz for _, hz in KEYS[1:]]
        expected_hz = [wav_analysis.CLOCK_HZ / d for d in divisors]

        spans = wav_analysis.sound_spans(samples, threshold=SILENCE,
                                         bridge_frames=RATE_HZ // 2000)
        self.assertEqual(len(spans), 1, f"the sound breaks: spans {spans[:10]}")
        onset, end = spans[0]
        runs, tones = tones_heard(samples, onset, end, divisors)
        self.assertEqual([r.frequency_index for r in runs], list(range(len(expected_hz))),
                         "pitches heard, in order")
        for run, hertz in zip(runs, expected_hz):
            self.assertAlmostEqual(run.frequency_hz(RATE_HZ), hertz, delta=hertz * 1e-4)

        first = wav_analysis.first_sound(samples)
        candidates = openings(first)
        self.assertTrue(candidates, f"the sound does not start at a timer period (frame {first})")
        results = []
        for opening in candidates:
            problems, closing = wav_analysis.compare_edges(list(samples), tones, opening)
            results.append((opening, problems, closing))
            if not problems:
                break
        opening, problems, closing = results[-1]
        self.assertEqual(problems, [], f"edges against the timer, opening at boundary {opening}")
        # Nothing sounds after the last tone but the gate's ramp and the step's ring.
        self.assertLess(spans[0][1], closing + wav_analysis.RAMP_FRAMES + 2 *
                        wav_analysis.DELAY_FRAMES)

    def test_the_recording_is_what_the_worklet_played(self):
        """?record: after 4 at the menu the page's WAV is complete and holds, sample for
        sample, what the tap took from the program."""
        page = zt_web.start_page(browser, server, "?tap&record")
        try:
            rate, samples, _ = play_the_keys(page)
            page.type("4")
            page.keys("Enter")
            self.assertEqual(page.wait_for_exit(), 0)
            wav = page.evaluate(RECORDING, timeout_s=60)
            tapped_after = page.tapped()[1]
        finally:
            page.close()
        data = bytes.fromhex(wav)
        rate_hz, channels, bits, offset, size = wav_analysis.read_header(data)
        self.assertEqual((rate_hz, channels, bits), (RATE_HZ, 1, 16))
        self.assertIsNotNone(size, "the WAV's header does not give its length")
        self.assertEqual(offset + size, len(data), "the WAV's header and its size disagree")
        self.assertEqual(struct.unpack_from("<I", data, 4)[0], len(data) - 8)
        recorded = array("h")
        recorded.frombytes(data[offset:offset + size])
        # The tap may have taken a few buffers more before the end; the recording holds every
        # rendered frame until the end, so the tap's frames are its first ones.
        length = min(len(recorded), len(tapped_after))
        self.assertGreater(length, len(samples) - 1)
        differing = [i for i in range(length) if abs(recorded[i] - tapped_after[i]) > 1]
        self.assertEqual(differing[:10], [], "the recording and the played samples differ")


RECORDING = """(async () => {
  const bytes = await window.zephyrtone.recording();
  return Array.from(bytes, b => b.toString(16).padStart(2, "0")).join("");
})()"""


if __name__ == "__main__":
    folder = zt_web.folder_from_argv()
    unittest.main()
