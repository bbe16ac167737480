"""What the browser build's speaker plays: the samples the audio worklet took from the program,
kept by the page's test tap (?tap), measured edge by edge against the timer's own rules, and the
page's recording (?record) of the same run.

Usage: /usr/bin/python3 test_web_sound.py path/to/build/web [--engine chromium|firefox|webkit]
"""

import bisect
import math
import statistics
import struct
from array import array
import sys
import unittest

import zt_web  # noqa: I001  (puts the terminal tests' helpers on the path)
from zt_web import setUpModule, tearDownModule  # noqa: F401  (the suite's set-up)
import wav_analysis
from zt_e2e import MENU, PROMPT, Screen

import test_generator  # the terminal build's keys, holds and level for its recording test


RATE_HZ = wav_analysis.RATE_HZ
TONE_FRAMES = wav_analysis.Recording(RATE_HZ, 1, None).tone_frames()  # 2718.87...
KEYS = test_generator.Recording.KEYS  # start value, then (key, Hz shown) per change
HOLD_S = test_generator.Recording.HOLD_S
SILENCE = test_generator.Recording.SILENCE


def value_screen(line):
    return Screen.of([line], 2, 1, False)


def play_the_keys(page):
    """From the title screen into the generator at 440 Hz, each key's pitch held a while, Esc,
    and the queued tone played out; returns the tap's (rate, samples, underruns)."""
    page.wait_for_text("Press any key to enter the programme.")
    page.type("x")
    page.wait_for_screen(MENU)
    # The tap holds what the worklet played: let it play before the first tone, so that the
    # whole sound goes through it.
    zt_web.poll(lambda: page.audio_state() == "running" and page.tap_length() > 0,
                zt_web.DEFAULT_TIMEOUT_S, lambda: f"the worklet does not play: "
                                                  f"{page.audio_state()!r}")
    page.type("1")
    page.keys("Enter")
    page.wait_for_screen(Screen.of([PROMPT], 1, len(PROMPT) + 1, True))
    page.type(KEYS[0][0])
    page.keys("Enter")
    page.wait_for_screen(value_screen(" 440 Hz    .44 KHz"))
    for key, hertz in KEYS[1:] + [(None, None)]:
        size = page.tap_length()
        zt_web.poll(lambda: page.tap_length() >= size + RATE_HZ * HOLD_S,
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


def on_the_timer(samples, tones):
    """The tap's samples as the timer counts frames, and the boundary at which the sound
    started: (boundary, samples with the frames before the tap put back as silence).

    The tap starts wherever the worklet first played (the program may have rendered on its
    own clock before the page's audio ran), so where its frames fall on the timer's grid is
    found from the sound itself: the first edges after the opening ramp give the exact frame
    of the opening, and the boundary whose frame has that fraction is the opening. Every
    later edge is then held to the timer's rules with nothing left to fit."""
    edges, _ = wav_analysis.mode3_edges(tones, 0)
    # Each edge's distance from the opening's exact frame, in frames.
    from_opening = [clock * wav_analysis.RATE_HZ / wav_analysis.CLOCK_HZ for clock, _ in edges]
    first = wav_analysis.first_sound(samples)
    settled = first + wav_analysis.RAMP_FRAMES + 8
    guess = first - 0.5  # the ramp's first audible frame follows the exact frame within one
    estimates = []
    for heard in wav_analysis.crossings(samples, settled, settled + 4000):
        index = bisect.bisect_left(from_opening, heard - guess)
        nearest = min((i for i in (index - 1, index) if 0 <= i < len(from_opening)),
                      key=lambda i: abs(from_opening[i] - (heard - guess)))
        estimates.append(heard - from_opening[nearest])
    opening_frame = statistics.median(estimates)  # the tap's frame of the opening, exactly
    # Boundaries' frames repeat their fractions every CLOCK_HZ / gcd boundaries.
    step = wav_analysis.PERIOD_CLOCKS * wav_analysis.RATE_HZ
    cycle = wav_analysis.CLOCK_HZ // math.gcd(step, wav_analysis.CLOCK_HZ)
    wanted = (opening_frame - wav_analysis.DELAY_FRAMES) % 1.0

    def distance(boundary):
        fraction = (boundary * step % wav_analysis.CLOCK_HZ) / wav_analysis.CLOCK_HZ
        return min(abs(fraction - wanted), 1 - abs(fraction - wanted))

    boundary = min(range(cycle), key=distance)
    exact = float(wav_analysis.frame_of_clock(wav_analysis.boundary_clock(boundary)))
    before = round(exact - opening_frame)
    if before >= 0:
        return boundary, array("h", bytes(2 * before)) + samples
    return boundary, samples[-before:]


# How the worklet is pulled: one quantum at a time as Chromium calls it here; in bursts of 8
# quanta (Firefox on PulseAudio) and 16; 4096 frames at once (a PipeWire graph forced to that
# quantum); and bursts from a context running before the program's first frame (WebKit started
# its context before the ring was filled, and the first sound had a hole).
SCHEDULES = [("a quantum at a time", ""), ("bursts of 8 quanta", "&pull=8"),
             ("bursts of 16 quanta", "&pull=16"), ("4096 frames at once", "&pull=32"),
             ("running from the start, 16 at once", "&pull=16&autostart")]


class TappedSamples(unittest.TestCase):
    def test_every_edge_where_the_timer_puts_it(self):
        """One unbroken sound, the pitches of 440 w e r s in order, and every edge of the square
        within a tenth of a frame of where the timer's rules put it for tones of 33 periods
        each (2718 or 2719 whole frames at 48 kHz), across every join: a tone a frame long or
        short, a gap or a click at a join moves every edge after it. However the worklet is
        pulled."""
        for name, query in SCHEDULES:
            with self.subTest(schedule=name):
                self.every_edge_where_the_timer_puts_it(query)

    def every_edge_where_the_timer_puts_it(self, query):
        page = zt_web.start_page(query="?tap" + query)
        try:
            rate, samples, underruns = play_the_keys(page)
        finally:
            page.close()
        print(f"tap{query}: {len(samples)} frames at {rate} Hz, {underruns} frames of underrun",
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

        opening, timed = on_the_timer(samples, tones)
        problems, closing = wav_analysis.compare_edges(timed, tones, opening)
        self.assertEqual(problems, [], f"edges against the timer, opening at boundary {opening}")
        # Nothing sounds after the last tone but the gate's ramp and the step's ring.
        last_sound = wav_analysis.sound_spans(timed, threshold=SILENCE,
                                              bridge_frames=RATE_HZ // 2000)[-1][1]
        self.assertLess(last_sound, closing + wav_analysis.RAMP_FRAMES +
                        2 * wav_analysis.DELAY_FRAMES)

    def test_a_context_at_another_rate_plays_the_exact_pitches_unbroken(self):
        """A context at 44.1 or 96 kHz (an engine that gives the device's own rate whatever the
        page asks; ?rate= stands in for it): the worklet resamples the program's 48 kHz, so
        each pitch is the timer's to a ten-thousandth, with no break, and the bursts of a
        resampled pull are still covered."""
        divisors = [wav_analysis.CLOCK_HZ // int(KEYS[0][0])] + [
            wav_analysis.CLOCK_HZ // hz for _, hz in KEYS[1:]]
        expected_hz = [wav_analysis.CLOCK_HZ / d for d in divisors]
        for rate_hz, query in ((44100, ""), (96000, ""), (44100, "&pull=8")):
            with self.subTest(rate_hz=rate_hz, query=query):
                page = zt_web.start_page(query=f"?tap&rate={rate_hz}{query}")
                try:
                    rate, samples, underruns = play_the_keys(page)
                finally:
                    page.close()
                print(f"tap at {rate} Hz{query}: {len(samples)} frames, {underruns} frames of "
                      "underrun", file=sys.stderr)
                self.assertEqual(rate, rate_hz)
                spans = wav_analysis.sound_spans(samples, threshold=SILENCE,
                                                 bridge_frames=rate_hz // 2000)
                self.assertEqual(len(spans), 1, f"the sound breaks: spans {spans[:10]}")
                # Resampled, an edge's crossing moves with its phase against the context's
                # frames by up to a tenth of a frame, which at 1550 Hz (28 frames a cycle) is
                # more than the 0.65% between 1550 and 1540: the cycles are judged four at a
                # time; each pitch is then measured over its run's cycles, less the groups at
                # either end, which may hold a cycle of the pitch before or after.
                every = wav_analysis.rising_crossings(samples, *spans[0])
                runs = [r for r in wav_analysis.runs_of(every[::4], rate_hz,
                                                        [f / 4 for f in expected_hz])
                        if r.cycles >= 3]
                self.assertEqual([r.frequency_index for r in runs],
                                 list(range(len(expected_hz))), "pitches heard, in order")
                for run, hertz in zip(runs, expected_hz):
                    inside = [c for c in every if run.first_crossing + 4 * rate_hz / hertz < c <
                              run.last_crossing - 4 * rate_hz / hertz]
                    measured = (len(inside) - 1) * rate_hz / (inside[-1] - inside[0])
                    self.assertAlmostEqual(measured, hertz, delta=hertz * 1e-4)

    def test_the_recording_is_what_the_worklet_played(self):
        """?record: after 4 at the menu the page's WAV is complete, its download link gives
        the same bytes, and it holds, sample for sample, what the tap took from the program."""
        page = zt_web.start_page(query="?tap&record")
        try:
            rate, samples, _ = play_the_keys(page)
            page.type("4")
            page.keys("Enter")
            self.assertEqual(page.wait_for_exit(), 0)
            wav = page.evaluate(RECORDING, timeout_s=60)
            tapped_after = page.tapped()[1]
            # The page offers the same bytes for download.
            offered = zt_web.poll(lambda: page.evaluate(DOWNLOAD), zt_web.DEFAULT_TIMEOUT_S,
                                  lambda: "no download of the recording on the page")
        finally:
            page.close()
        data = bytes.fromhex(wav)
        self.assertEqual(bytes.fromhex(offered), data, "the download is not the recording")
        rate_hz, channels, bits, offset, size = wav_analysis.read_header(data)
        self.assertEqual((rate_hz, channels, bits), (RATE_HZ, 1, 16))
        self.assertIsNotNone(size, "the WAV's header does not give its length")
        self.assertEqual(offset + size, len(data), "the WAV's header and its size disagree")
        self.assertEqual(struct.unpack_from("<I", data, 4)[0], len(data) - 8)
        recorded = array("h")
        recorded.frombytes(data[offset:offset + size])
        # The recording and the tap need not start at the same frame (the silence before the
        # worklet first plays is the page's); from the sound on they must agree to the end of
        # either.
        shift = position_in(recorded, tapped_after)
        self.assertIsNotNone(shift, "the played sound is nowhere in the recording")
        first = max(0, -shift)
        length = min(len(recorded) - shift, len(tapped_after))
        self.assertGreater(length - wav_analysis.first_sound(tapped_after), RATE_HZ * HOLD_S * 4)
        differing = [i for i in range(first, length)
                     if abs(recorded[i + shift] - tapped_after[i]) > 1]
        self.assertEqual(differing[:10], [], "the recording and the played samples differ")


def hold(grows, frames):
    """Waits until `grows()` (a count of frames) has grown by `frames`."""
    size = grows()
    zt_web.poll(lambda: grows() >= size + frames, zt_web.DEFAULT_TIMEOUT_S,
                lambda: "the sound does not go on")


def recorded_frames(page):
    return page.evaluate("window.zephyrtone.recording().then(b => (b.length - 44) / 2)")


def recording_of(page):
    data = bytes.fromhex(page.evaluate(RECORDING, timeout_s=60))
    rate_hz, channels, bits, offset, size = wav_analysis.read_header(data)
    samples = array("h")
    samples.frombytes(data[offset:offset + (size if size is not None else len(data) - offset)])
    return rate_hz, channels, bits, samples


def position_in(recorded, tapped, window=512):
    """The recording's frame at the tap's frame 0 (below 0 where the tap begins before the
    recording): found from the tap's first sound."""
    first = wav_analysis.first_sound(tapped)
    if first is None:
        return None
    piece = tapped[first:first + window]
    for at in range(0, len(recorded) - len(piece) + 1):
        if abs(recorded[at] - piece[0]) <= 1 and all(
                abs(recorded[at + i] - piece[i]) <= 1 for i in range(len(piece))):
            return at - first
    return None


class SuspendedAudio(unittest.TestCase):
    def test_a_suspended_context_leaves_the_program_on_its_own_clock(self):
        """The page's AudioContext suspended mid-tone, twice: a notice on the page and none on
        the grid, the program goes on (its recording grows, the worklet plays nothing), a key
        resumes the sound as the first key started it, and so does the context's own resume.
        The recording (the program's own rendering) has no gap and every edge on the timer's
        grid across both suspensions and back."""
        page = zt_web.start_page(query="?tap&record")
        context = "(() => { const c = window.zephyrtone.audioContext; " \
                  "return typeof c === 'function' ? c() : c; })()"
        try:
            page.wait_for_text("Press any key to enter the programme.")
            page.type("x")
            page.wait_for_screen(MENU)
            zt_web.poll(lambda: page.audio_state() == "running", zt_web.DEFAULT_TIMEOUT_S,
                        lambda: f"the sound does not start: {page.audio_state()!r}")
            page.type("1")
            page.keys("Enter")
            page.wait_for_screen(Screen.of([PROMPT], 1, len(PROMPT) + 1, True))
            page.type("440")
            page.keys("Enter")
            page.wait_for_screen(value_screen(" 440 Hz    .44 KHz"))
            hold(lambda: recorded_frames(page), RATE_HZ * HOLD_S)
            self.assertIsNone(page.text_of("#notice"))

            page.evaluate(context + ".suspend()")
            zt_web.poll(lambda: page.audio_state() == "suspended", zt_web.DEFAULT_TIMEOUT_S,
                        lambda: f"not suspended: {page.audio_state()!r}")
            told = zt_web.poll(lambda: page.text_of("#notice"), zt_web.DEFAULT_TIMEOUT_S,
                               lambda: "the page does not say that the sound stopped")
            tapped_while_suspended = page.tap_length()
            hold(lambda: recorded_frames(page), RATE_HZ * HOLD_S)
            self.assertLessEqual(page.tap_length(), tapped_while_suspended + 512,
                                 "the worklet played while its context was suspended")
            self.assertEqual(page.text_of("#notice"), told, "the notice changed")
            self.assertEqual(page.capture(), value_screen(" 440 Hz    .44 KHz"))

            # A key is a gesture: it resumes the page's sound, as the first key started it.
            resumed_at = [page.tap_length()]
            page.type("w")
            page.wait_for_screen(value_screen(" 450 Hz    .45 KHz"))
            zt_web.poll(lambda: page.audio_state() == "running", zt_web.DEFAULT_TIMEOUT_S,
                        lambda: f"not running again: {page.audio_state()!r}")
            hold(lambda: page.tap_length(), RATE_HZ * HOLD_S)
            page.evaluate(context + ".suspend()")
            zt_web.poll(lambda: page.audio_state() == "suspended", zt_web.DEFAULT_TIMEOUT_S,
                        lambda: f"not suspended: {page.audio_state()!r}")
            hold(lambda: recorded_frames(page), RATE_HZ * HOLD_S)
            resumed_at.append(page.tap_length())
            page.evaluate(context + ".resume()")
            zt_web.poll(lambda: page.audio_state() == "running", zt_web.DEFAULT_TIMEOUT_S,
                        lambda: f"not running again: {page.audio_state()!r}")
            hold(lambda: page.tap_length(), RATE_HZ * HOLD_S)
            # What the ring held when the context stopped is not played when it runs again:
            # the first sound after each resume is the tone going on, not a fragment of it.
            tapped = page.tapped()[1]
            for number, at in enumerate(resumed_at, 1):
                spans = wav_analysis.sound_spans(tapped[at:], threshold=SILENCE,
                                                 bridge_frames=RATE_HZ // 2000)
                self.assertTrue(spans, f"nothing played after resume {number}")
                self.assertGreater(spans[0][1] - spans[0][0], RATE_HZ // 10,
                                   f"a fragment first after resume {number}: {spans[:3]}")
            page.type("e")
            page.wait_for_screen(value_screen(" 550 Hz    .55 KHz"))
            hold(lambda: page.tap_length(), RATE_HZ * HOLD_S)
            page.keys("Escape")
            page.wait_for_screen(MENU)
            zt_web.poll(lambda: wav_analysis.ends_in_silence(
                            wav_analysis.Recording(RATE_HZ, 1, recording_of(page)[3]), 0.02,
                            SILENCE),
                        zt_web.DEFAULT_TIMEOUT_S, lambda: "the tone goes on after Esc")
            page.type("4")
            page.keys("Enter")
            self.assertEqual(page.wait_for_exit(), 0)
            rate_hz, channels, bits, samples = recording_of(page)
        finally:
            page.close()
        print(f"notice: {told!r}", file=sys.stderr)
        self.assertEqual((rate_hz, channels, bits), (RATE_HZ, 1, 16))
        spans = wav_analysis.sound_spans(samples, threshold=SILENCE,
                                         bridge_frames=RATE_HZ // 2000)
        self.assertEqual(len(spans), 1, f"the sound breaks: spans {spans[:10]}")
        divisors = [wav_analysis.CLOCK_HZ // hz for hz in (440, 450, 550)]
        runs, tones = tones_heard(samples, spans[0][0], spans[0][1], divisors)
        self.assertEqual([r.frequency_index for r in runs], [0, 1, 2], "pitches heard, in order")
        opening, timed = on_the_timer(samples, tones)
        problems, _ = wav_analysis.compare_edges(timed, tones, opening)
        self.assertEqual(problems, [], f"edges against the timer, opening at boundary {opening}")


# The bytes behind the page's download link, once it is shown.
DOWNLOAD = """(async () => {
  const link = document.getElementById("download");
  if (!link || link.hidden || !link.href) return null;
  const bytes = new Uint8Array(await (await fetch(link.href)).arrayBuffer());
  return Array.from(bytes, b => b.toString(16).padStart(2, "0")).join("");
})()"""
RECORDING = """(async () => {
  const bytes = await window.zephyrtone.recording();
  return Array.from(bytes, b => b.toString(16).padStart(2, "0")).join("");
})()"""


if __name__ == "__main__":
    zt_web.main()
