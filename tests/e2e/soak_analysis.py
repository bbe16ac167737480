"""Follows a long ZEPHYRTONE_WAV recording of the generator tone by tone, and tells whether a
recording file is whole.

From its first tone on, the generator plays tones of exactly 33 timer periods back to back, so
the recording falls into slots of that length counted from the onset of the sound. A new
divisor takes effect at the first half-cycle edge after a join, so every rising zero crossing
inside a slot belongs to that slot's divisor. A slot is measured by its crossings: the n whole
cycles between its first and its last crossing must span n periods of 1193180/divisor Hz.

Only some pitches can be measured that way in a recording at 48 kHz. Up to 20 kHz the crossings
fall to about a tenth of a frame (measured over 37 Hz to 20 kHz, every tone within a quarter of
a frame over its span). Nearer the Nyquist frequency of 24 kHz the band-limited wave loses its
edges and the sampled sine's crossings wander, so pitches there are not measured; above 25 kHz
the tone is band-limited to nothing and must be silent.
"""

import bisect
import struct
import wave
from dataclasses import dataclass
from pathlib import Path

import wav_analysis

TIMER_HZ = wav_analysis.TIMER_HZ
# Fractions of the sample rate: measured up to 20 kHz, silent from 25 kHz, at 48 kHz.
MEASURED_UP_TO = 20000 / 48000
SILENT_FROM = 25000 / 48000
SPAN_TOLERANCE_FRAMES = 0.5
# Crossings this close to a slot's edge are left out: the join itself falls on a frame.
EDGE_MARGIN_FRAMES = 2
LOUD = 2000  # of 32767: every measured tone peaks near 10000
QUIET = 200  # a tone above the Nyquist frequency renders below 20; a fading edge below 60


@dataclass
class Slot:
    """One tone's length of the recording: its loudest sample and its whole cycles."""

    number: int
    start: float  # frame
    peak: int
    cycles: int
    span: float  # frames from the first to the last rising crossing inside the slot

    def frequency_hz(self, rate_hz):
        return self.cycles * rate_hz / self.span if self.cycles else None

    def describe(self, rate_hz):
        frequency = self.frequency_hz(rate_hz)
        heard = f"{frequency:.3f} Hz over {self.cycles} cycles" if frequency else "no cycle"
        return f"{heard}, peak {self.peak}"


def onset(samples):
    """The frame at which the first tone starts: the gate's ramp up to the first loud sample
    begins after the last silent (zero) frame before it."""
    for i, sample in enumerate(samples):
        if sample > LOUD or sample < -LOUD:
            break
    else:
        return None
    while i > 0 and samples[i - 1] != 0:
        i -= 1
    return i


def slots(recording, first_frame, end_frame):
    """The whole tone slots from first_frame (the onset) up to end_frame."""
    samples = recording.samples
    length = recording.tone_frames()
    crossings = wav_analysis.rising_crossings(samples, first_frame, end_frame - 1)
    result = []
    for number in range(int((end_frame - first_frame) // length)):
        start = first_frame + number * length
        inside = crossings[bisect.bisect_left(crossings, start + EDGE_MARGIN_FRAMES):
                           bisect.bisect_right(crossings, start + length - EDGE_MARGIN_FRAMES)]
        part = samples[int(start):int(start + length)]
        result.append(Slot(number, start, max(max(part), -min(part)), max(len(inside) - 1, 0),
                           inside[-1] - inside[0] if len(inside) > 1 else 0.0))
    return result


def quiet_stretches(samples, first, end, min_frames):
    """(frame, length) of each run of quiet samples of at least min_frames in first..end."""
    stretches = []
    start = None
    for i in range(int(first), int(end)):
        if -QUIET <= samples[i] <= QUIET:
            if start is None:
                start = i
        elif start is not None:
            if i - start >= min_frames:
                stretches.append((start, i - start))
            start = None
    if start is not None and int(end) - start >= min_frames:
        stretches.append((start, int(end) - start))
    return stretches


def pitch_class(divisor, rate_hz):
    hertz = TIMER_HZ / divisor
    if hertz <= MEASURED_UP_TO * rate_hz:
        return "measured"
    return "silent" if hertz >= SILENT_FROM * rate_hz else "unmeasured"


def plays(slot, divisor, rate_hz):
    """Whether the slot holds the divisor's tone (or silence, or anything, by its class)."""
    kind = pitch_class(divisor, rate_hz)
    if kind == "silent":
        return slot.peak <= QUIET
    if kind == "unmeasured":
        return True
    period = rate_hz * divisor / TIMER_HZ
    return (slot.peak >= LOUD and slot.cycles >= 1
            and abs(slot.span - slot.cycles * period) <= SPAN_TOLERANCE_FRAMES)


def follow(slots_heard, divisors, rate_hz):
    """Whether the slots play the divisors in this order, each for one slot or more, with no
    slot between them: None, or what went wrong, as (slot, indices of the divisors that could
    be playing there, text). The first slot carries the gate's ramp, and the first slot of a
    divisor next to an unmeasured or silent one may still carry the other's edges; those
    slots fit anything."""
    measured = [pitch_class(d, rate_hz) == "measured" for d in divisors]
    states = {0}
    for slot in slots_heard[1:]:
        following = set()
        for i in states:
            if plays(slot, divisors[i], rate_hz):
                following.add(i)
            j = i + 1
            if j < len(divisors) and (not (measured[i] and measured[j])
                                      or plays(slot, divisors[j], rate_hz)):
                following.add(j)
        if not following:
            candidates = sorted(states | {i + 1 for i in states if i + 1 < len(divisors)})
            return slot, candidates, f"heard {slot.describe(rate_hz)}"
        states = following
    last = len(divisors) - 1
    if last not in states:
        return slots_heard[-1], sorted(states), f"the recording ends before divisor #{last}"
    return None


def wav_problem(path):
    """None when the file is a whole RIFF/WAVE recording (both sizes in its header match the
    file, and Python's wave module reads every frame it announces); else what is wrong."""
    try:
        data = Path(path).read_bytes()
    except OSError as error:
        return f"no recording: {error}"
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        return f"not a RIFF/WAVE file ({len(data)} bytes)"
    riff_size = struct.unpack_from("<I", data, 4)[0]
    if riff_size != len(data) - 8:
        return f"RIFF size {riff_size}, file {len(data)} bytes"
    position = 12
    while position + 8 <= len(data):
        chunk, size = struct.unpack_from("<4sI", data, position)
        if chunk == b"data":
            if size != len(data) - position - 8:
                return f"data size {size}, {len(data) - position - 8} bytes follow"
            break
        position += 8 + size + (size & 1)
    else:
        return "no data chunk"
    try:
        with wave.open(str(path), "rb") as recording:
            frames = recording.getnframes()
            width = recording.getsampwidth() * recording.getnchannels()
            read = len(recording.readframes(frames))
    except (wave.Error, EOFError) as error:
        return f"the wave module refuses it: {error}"
    if read != frames * width:
        return f"{frames} frames announced, {read // width} read"
    return None
