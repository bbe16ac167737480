"""A step key changes the pitch one tone after the pass that reads it, not two.

Usage: python3 test_key_timing.py path/to/zephyrtone

Keys go in at random moments through a pseudo-terminal, and each is timed from its arrival to
the first sample of the new pitch as the program's own audio clock rendered it (key_latency.py
has the method). A key waits for the next pass's poll (up to one tone), then the tone queued in
that pass plays (one tone), then the new one starts: with the program's lead of one to two
buffers that makes 64 to 128 ms, about 96 ms at the median. With a whole tone too many in the
queue every key would take at least two whole tones, 113.3 ms, so the median stays below that.
The figures themselves are measured by `make bench-process`, not asserted here.
"""

import os
import random
import sys
import unittest

import key_latency
import zt_e2e

program = None

KEYS = 16


class KeyTiming(unittest.TestCase):
    def test_a_key_changes_the_pitch_one_tone_after_its_pass(self):
        seed = int(os.environ.get("ZT_KEY_SEED", str(random.SystemRandom().randrange(2**32))))
        latencies = key_latency.measure(program, KEYS, seed)
        summary = key_latency.describe(latencies)
        print(f"key timing: {summary} (ZT_KEY_SEED={seed} repeats the keys)", file=sys.stderr)
        self.assertEqual(len(latencies), KEYS)
        for latency in latencies:
            # The new pitch can only follow the key that asked for it.
            self.assertGreater(latency, 0, summary)
        self.assertLess(key_latency.median(latencies), 2 * key_latency.TONE_S,
                        f"{summary}: a whole tone too many waits in the queue")


if __name__ == "__main__":
    program = zt_e2e.program_from_argv()
    unittest.main()
