"""The generator for a long run under full CPU load: random step keys every few passes, the
value line after each, the whole recording followed tone by tone, and the memory held flat.

Usage: python3 test_soak.py path/to/zephyrtone

One minute by default. The long form, ten minutes, is run directly (ctest stops an end-to-end
test after ten minutes):

    ZT_SOAK_SECONDS=600 python3 tests/e2e/test_soak.py build/zephyrtone

The keys come from a seeded generator; the test prints its seed first, and ZT_SOAK_SEED=N
replays the same keys and waits.

While the keys go on, one busy process per core keeps every core loaded. The program runs in
an 80x25 tmux pane with no sound device (SDL's dummy driver, so its own clock) and records what
it plays with ZEPHYRTONE_WAV. After each key the whole screen must show the value line that
the key gives by the generator's rules, computed here in single precision; the next key waits
until the recording has grown by a few tones, so every pass sounds in the recording. At the end
the recording must hold one unbroken tone from the first value to the last, each value at
1193180/divisor Hz with divisor = 1193180 // floor(value), changing at joins only; and the
program's resident memory, sampled every second, must not grow past a small margin after the
first seconds.
"""

import math
import os
import random
import struct
import subprocess
import sys
import time
import unittest

import soak_analysis
import wav_analysis
import zt_e2e
from zt_e2e import MENU, Screen

program = None

SOAK_SECONDS = float(os.environ.get("ZT_SOAK_SECONDS", "60"))
STEPS = {"q": 1.0, "a": -1.0, "w": 10.0, "s": -10.0, "e": 100.0, "d": -100.0, "r": 1000.0,
         "f": -1000.0}
LOWEST, HIGHEST = 37.0, 32767.0
PASSES_BETWEEN_KEYS = (3, 6)
# Now and then one key several times over, so that the walk also reaches the bounds.
RUN_CHANCE, RUN_LENGTH = 0.12, (3, 8)
RSS_INTERVAL_S = 1.0
WARM_UP_S = min(10.0, SOAK_SECONDS / 4)
# Measured on 15 busy cores: after the first seconds the resident set did not move by a single
# page, over one minute or ten. Sixteen pages of margin still show a leak of 75 bytes a pass
# within the minute, and of 7 bytes within ten.
RSS_MARGIN_KIB = 64


def single(value):
    """The nearest single-precision value."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def step(frequency, key):
    """The frequency after a step key: a single-precision sum, then the key's one bound."""
    frequency = single(frequency + STEPS[key])
    if STEPS[key] > 0:
        return HIGHEST if frequency > HIGHEST else frequency
    return LOWEST if frequency < LOWEST else frequency


def kilohertz_text(hertz):
    """The display form of hertz/1000 for a whole 37..32767: up to five digits, so seven
    significant digits show the decimal quotient exactly, with no zero before the point."""
    whole, thousandths = divmod(hertz, 1000)
    fraction = f"{thousandths:03d}".rstrip("0")
    return (str(whole) if whole else "") + ("." + fraction if fraction else "")


def value_line(frequency):
    hertz = math.floor(frequency)
    return f" {hertz} Hz    {kilohertz_text(hertz)} KHz"


def start_busy_processes(count, seconds):
    """One busy loop per core; each also stops by itself after `seconds`, and with the test."""
    code = ("import ctypes, signal, time\n"
            "ctypes.CDLL(None).prctl(1, signal.SIGKILL)\n"  # PR_SET_PDEATHSIG
            f"end = time.monotonic() + {seconds}\n"
            "while time.monotonic() < end:\n"
            "    pass\n")
    return [subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.DEVNULL)
            for _ in range(count)]


def stop(processes):
    for process in processes:
        process.kill()
    for process in processes:
        process.wait()


class Soak(unittest.TestCase):
    def test_generator_under_load(self):
        seed = int(os.environ.get("ZT_SOAK_SEED", str(random.SystemRandom().randrange(2**32))))
        rng = random.Random(seed)
        cores = len(os.sched_getaffinity(0))
        print(f"soak: seed {seed} (ZT_SOAK_SEED={seed} repeats it), {SOAK_SECONDS:g} s, "
              f"{cores} busy processes", file=sys.stderr)
        # (key, frequency after it); the first entry is the start value.
        history = []
        rss = []  # (seconds into the soak, KiB)
        busy = start_busy_processes(cores, SOAK_SECONDS + 120)
        try:
            with zt_e2e.TmuxSession(program, wav=True) as session:
                end_frame = self.play(session, rng, history, rss)
                wav = wav_analysis.read_wav(session.wav)
        finally:
            stop(busy)

        def context(index):
            near = history[max(0, index - 3):index + 2]
            return "; ".join(f"{key or 'start'} -> {value_line(f).strip()}" for key, f in near)

        self.check_recording(wav, end_frame, history, seed, context)
        self.check_memory(rss, seed)
        lows = sum(1 for _, f in history if f == LOWEST)
        highs = sum(1 for _, f in history if f == HIGHEST)
        print(f"soak: {len(history) - 1} keys, {lows} values at {LOWEST:g} and {highs} at "
              f"{HIGHEST:g}, resident {rss[0][1]} to {rss[-1][1]} KiB", file=sys.stderr)

    def play(self, session, rng, history, rss):
        """Types the start value and the keys; returns the frame of the recording up to which
        the generator played with no key pending."""
        start = f"{rng.randint(37, 19999)}.{rng.randint(0, 9)}"
        frequency = single(float(start))
        zt_e2e.enter_generator(session, start)
        session.wait_for_screen(Screen.of([value_line(frequency)], 2, 1, False))
        history.append((None, frequency))
        pid = session.program_pid()
        header = wav_analysis.read_header(session.wav.read_bytes()[:4096])
        rate, channels, offset = header[0], header[1], header[3]
        tone_frames = 33 * 2048 / wav_analysis.TIMER_HZ * rate

        def frames():
            return max(0, session.wav_size() - offset) // (2 * channels)

        def hold(passes):
            target = frames() + passes * tone_frames
            zt_e2e.poll(lambda: frames() >= target, zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: f"the recording stopped growing at {frames()} frames")

        started = time.monotonic()
        last_sample = None
        pending = []
        while time.monotonic() - started < SOAK_SECONDS:
            if not pending:
                key = rng.choice(sorted(STEPS))
                count = rng.randint(*RUN_LENGTH) if rng.random() < RUN_CHANCE else 1
                pending = [key] * count
            key = pending.pop()
            frequency = step(frequency, key)
            history.append((key, frequency))
            session.type(key)
            try:
                session.wait_for_screen(Screen.of([value_line(frequency)], 2, 1, False))
            except AssertionError as failure:
                keys = "".join(k for k, _ in history[1:])
                self.fail(f"after key {len(history) - 1} of {keys!r} from {history[0][1]!r}: "
                          f"{failure}")
            hold(rng.randint(*PASSES_BETWEEN_KEYS))
            now = time.monotonic()
            if last_sample is None or now - last_sample >= RSS_INTERVAL_S:
                rss.append((now - started, zt_e2e.vm_rss_kib(pid)))
                last_sample = now
        hold(2 * PASSES_BETWEEN_KEYS[1])
        end_frame = frames()
        session.keys("Escape")
        session.wait_for_screen(MENU)
        session.type("4")
        session.keys("Enter")
        self.assertEqual(session.wait_for_exit(), 0)
        before, after = session.terminal_settings()
        self.assertEqual(before, after, "terminal settings not restored")
        return end_frame

    def check_recording(self, wav, end_frame, history, seed, context):
        # Keys that change the frequency but not its whole hertz, or not the divisor, are
        # not heard: the divisors follow one another without repeats.
        divisors, first_key = [], []
        for index, (_, frequency) in enumerate(history):
            divisor = wav_analysis.TIMER_HZ // math.floor(frequency)
            if not divisors or divisors[-1] != divisor:
                divisors.append(divisor)
                first_key.append(index)
        first = soak_analysis.onset(wav.samples)
        self.assertIsNotNone(first, "no tone in the recording")
        slots = soak_analysis.slots(wav, first, end_frame)
        problem = soak_analysis.follow(slots, divisors, wav.rate_hz)
        if problem is not None:
            slot, candidates, text = problem
            expected = ", ".join(
                f"#{i}: {wav_analysis.TIMER_HZ / divisors[i]:.3f} Hz (divisor {divisors[i]}; "
                f"{context(first_key[i])})" for i in candidates)
            gaps = "".join(
                f"; silent for {length} frames from {(frame - first) / wav.rate_hz:.4f} s"
                for frame, length in soak_analysis.quiet_stretches(
                    wav.samples, slot.start, slot.start + wav.tone_frames(),
                    wav.rate_hz // 1000))
            since = (slot.start - first) / wav.rate_hz
            self.fail(f"tone {slot.number} of the recording, {since:.3f} s after the first: "
                      f"{text}{gaps}; expected {expected} (seed {seed})")

    def check_memory(self, rss, seed):
        settled = [kib for seconds, kib in rss if seconds >= WARM_UP_S]
        self.assertGreaterEqual(len(settled), 2, f"too few samples of the memory: {rss}")
        growth = max(settled) - settled[0]
        self.assertLessEqual(growth, RSS_MARGIN_KIB,
                             f"resident memory grew by {growth} KiB after {WARM_UP_S:g} s "
                             f"(seed {seed}): {rss}")


if __name__ == "__main__":
    program = zt_e2e.program_from_argv()
    unittest.main()
