"""How long a step key takes from its arrival on the terminal to the first rendered sample of the
new pitch, measured on the program's own audio clock; used by test_key_timing.py and by
bench/whole_process.py.

The program runs on a pseudo-terminal of its own with SDL's dummy driver (so on its own clock)
and ZEPHYRTONE_WAV recording. Its own clock renders each buffer at the buffer's deadline and the
recording gets it at once, so the moment a frame first shows in the file is the moment it was
rendered: a thread watches the file's size every half millisecond and notes when each size
was first seen. Keys r and f (+1000 Hz and -1000 Hz from 440 Hz) go in at random moments, far
enough apart that each change stands alone; each flips the wave between 440 and 1440 Hz, whose
half-cycles (54.5 and 16.7 frames) the recording tells apart at the first half-cycle of the new
count.
"""

import fcntl
import os
import random
import re
import select
import signal
import struct
import subprocess
import tempfile
import termios
import threading
import time
from array import array
from pathlib import Path

import wav_analysis

COLUMNS, ROWS = 80, 25
RATE_HZ = 48000
HEADER_BYTES = 44
TONE_S = 33 * 2048 / wav_analysis.TIMER_HZ  # 56.64 ms
# Between the half-cycles of 440 Hz (54.5 frames) and of 1440 Hz (16.7 frames).
SPLIT_FRAMES = 35.0
# Half-cycles of one pitch in a row that make a change of pitch (the gate's ramps and the
# coupling's droop at a join make no such run).
SETTLED_HALF_CYCLES = 4
# Apart so that each key's change has come before the next key: a change takes under 3 tones.
KEY_GAP_S = (0.25, 0.45)
DEADLINE_S = 10.0
WATCH_INTERVAL_S = 0.0005


CSI = re.compile(rb"\x1b\[([0-?]*)([ -/]*)([@-~])")
OSC_END = re.compile(rb"\x07|\x1b\\")


class ScreenModel:
    """The grid as the program draws it: cursor positions, erases and characters are all it
    sends, and only the cells that changed; and whether the cursor is shown. Its
    device-attributes queries (DA1) are counted, for a runner that answers them as a terminal
    does."""

    def __init__(self):
        self.rows = [[" "] * COLUMNS for _ in range(ROWS)]
        self.row, self.col = 1, 1
        self.cursor_shown = True
        self.pending = b""
        self.device_attribute_queries = 0

    def feed(self, data):
        data = self.pending + data
        self.pending = b""
        i = 0
        while i < len(data):
            byte = data[i]
            if byte == 0x1B and data[i + 1:i + 2] == b"]":
                # An OSC string (the cursor's colour) sets nothing on the grid.
                end = OSC_END.search(data, i)
                if end is None:
                    self.pending = data[i:]
                    return
                i = end.end()
            elif byte == 0x1B and data[i + 1:i + 2] in (b"=", b">"):
                i += 2  # the keypad's mode
            elif byte == 0x1B:
                match = CSI.match(data, i)
                if match is None:
                    if len(data) - i < 16:  # a sequence cut by the read: wait for its end
                        self.pending = data[i:]
                        return
                    i += 1
                    continue
                self.control(*match.groups())
                i = match.end()
            elif byte == 0x0D:
                self.col = 1
                i += 1
            elif byte == 0x0A:
                self.row = min(self.row + 1, ROWS)
                i += 1
            elif byte < 0x20:
                i += 1
            else:
                length = 1 if byte < 0x80 else 2 if byte < 0xE0 else 3 if byte < 0xF0 else 4
                if len(data) - i < length:
                    self.pending = data[i:]
                    return
                if self.col <= COLUMNS:
                    self.rows[self.row - 1][self.col - 1] = data[i:i + length].decode(
                        "utf-8", "replace")
                    self.col += 1
                i += length

    def control(self, params, intermediate, final):
        if final == b"H" and not intermediate:
            numbers = [int(p) if p else 1 for p in params.split(b";")] if params else []
            numbers += [1, 1]
            self.row = max(1, min(numbers[0], ROWS))
            self.col = max(1, min(numbers[1], COLUMNS))
        elif final == b"J" and params == b"2":
            self.rows = [[" "] * COLUMNS for _ in range(ROWS)]
        elif params == b"?25" and final in (b"h", b"l"):
            self.cursor_shown = final == b"h"
        elif final == b"c" and params in (b"", b"0"):
            self.device_attribute_queries += 1

    def line(self, row):
        return "".join(self.rows[row - 1]).rstrip()


class PtyRun:
    """The program on an 80x25 pseudo-terminal of its own (its controlling terminal); a thread
    reads everything it writes and keeps it with the time it came, and answers its DA1 queries
    as a VT220-class terminal does, so that nothing of the program waits for an answer."""

    def __init__(self, program, env, stderr=subprocess.DEVNULL, screen=None, command=None,
                 pass_fds=()):
        self.screen = screen if screen is not None else ScreenModel()
        self.lock = threading.Condition()
        self.chunks = []  # (monotonic time, bytes)
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        self.process = subprocess.Popen(
            command or [str(program)], stdin=slave, stdout=slave, stderr=stderr, env=env,
            pass_fds=pass_fds, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.reader = threading.Thread(target=self.read_all, daemon=True)
        self.reader.start()

    def read_all(self):
        answered = 0
        while True:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if not ready:
                if self.process.poll() is not None:
                    return
                continue
            try:
                data = os.read(self.master, 65536)
            except OSError:  # EIO: the program has gone
                return
            if not data:
                return
            with self.lock:
                self.chunks.append((time.monotonic(), data))
                self.screen.feed(data)
                queries = self.screen.device_attribute_queries
                self.lock.notify_all()
            while answered < queries:
                os.write(self.master, b"\x1b[?62;22c")
                answered += 1

    def wait_for(self, row, text):
        """Waits until row `row` of the screen reads `text`."""
        deadline = time.monotonic() + DEADLINE_S
        with self.lock:
            while self.screen.line(row) != text:
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    raise AssertionError(f"row {row} never showed {text!r}; it shows "
                                         f"{self.screen.line(row)!r}")
                self.lock.wait(min(left, 0.05))

    def type(self, data):
        os.write(self.master, data)

    def finish(self):
        try:
            return self.process.wait(DEADLINE_S)
        except subprocess.TimeoutExpired:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
            raise AssertionError("the program did not end") from None
        finally:
            self.reader.join(2)
            os.close(self.master)


class FileWatch:
    """When each size of a growing file was first seen, on the monotonic clock."""

    def __init__(self, path):
        self.path = path
        self.seen = []  # (time, size), sizes increasing
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        last = -1
        while not self.stopping.is_set():
            try:
                size = os.stat(self.path).st_size
            except OSError:
                size = -1
            now = time.monotonic()
            if size > last:
                self.seen.append((now, size))
                last = size
            time.sleep(WATCH_INTERVAL_S)

    def stop(self):
        self.stopping.set()
        self.thread.join()

    def rendered_at(self, frame):
        """When the file first held `frame`, or None."""
        needed = HEADER_BYTES + 2 * (frame + 1)
        for when, size in self.seen:
            if size >= needed:
                return when
        return None


def half_cycles(samples):
    """(start frame, length) of each half-cycle: between zero crossings, interpolated."""
    crossings = []
    for index in range(1, len(samples)):
        a, b = samples[index - 1], samples[index]
        if (a < 0 <= b) or (a >= 0 > b):
            crossings.append(index - 1 + (a / (a - b) if a != b else 0.0))
    return [(start, end - start) for start, end in zip(crossings, crossings[1:])]


def pitch_changes(samples):
    """Frames at which the wave settles into the other of the two pitches: the start of the
    first half-cycle of the new count."""
    changes = []
    current = None
    run_start, run_class, run_length = None, None, 0
    for start, length in half_cycles(samples):
        high = length < SPLIT_FRAMES
        if high == run_class:
            run_length += 1
        else:
            run_start, run_class, run_length = start, high, 1
        if run_length == SETTLED_HALF_CYCLES and run_class != current:
            if current is not None:
                changes.append(run_start)
            current = run_class
    return changes


def measure(program, keys, seed):
    """Latencies in seconds of `keys` step keys sent at random moments (`seed` chooses them)."""
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory(prefix="zt-latency-") as directory:
        wav = Path(directory) / "capture.wav"
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": directory, "LANG": "C.UTF-8",
               "TERM": "xterm-256color", "SDL_AUDIODRIVER": "dummy", "ZEPHYRTONE_WAV": str(wav)}
        watch = FileWatch(wav)
        run = PtyRun(program, env)
        try:
            run.wait_for(5, "Press any key to enter the programme.")
            run.type(b" ")
            run.wait_for(1, "What would you like to do?")
            run.type(b"1\r")
            run.wait_for(1, "What initial value would you like?")
            run.type(b"440\r")
            run.wait_for(1, " 440 Hz    .44 KHz")
            arrivals = []
            for number in range(keys):
                time.sleep(rng.uniform(*KEY_GAP_S))
                arrivals.append(time.monotonic())
                run.type(b"r" if number % 2 == 0 else b"f")
            time.sleep(KEY_GAP_S[1])
            run.type(b"\x1b")
            run.wait_for(1, "What would you like to do?")
            run.type(b"4\r")
            status = run.finish()
        finally:
            watch.stop()
            if run.process.poll() is None:
                run.process.kill()
                run.process.wait()
        if status != 0:
            raise AssertionError(f"exit status {status}")
        recording = wav_analysis.read_wav(wav)
        changes = pitch_changes(array("h", recording.samples))
        if len(changes) != keys:
            raise AssertionError(f"{len(changes)} changes of pitch in the recording for {keys} "
                                 "keys")
        latencies = []
        for arrival, change in zip(arrivals, changes):
            rendered = watch.rendered_at(int(change))
            if rendered is None:
                raise AssertionError(f"frame {change:.0f} was never seen in the file")
            latencies.append(rendered - arrival)
        return latencies


def median(latencies):
    ordered = sorted(latencies)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def describe(latencies):
    return (f"min {min(latencies) * 1000:.1f}, median {median(latencies) * 1000:.1f}, "
            f"max {max(latencies) * 1000:.1f} ms over {len(latencies)} keys")
