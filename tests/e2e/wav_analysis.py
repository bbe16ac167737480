"""Measures recordings of the speaker: what the timer chip and the gate should have made of a
sequence of tones, and what the recording holds.

The model here is written from the timer's rules, not from the program: period boundaries every
2048 clocks of 1193180 Hz, channel 2 in mode 3 (high for (n+1)/2 clocks, low for n/2, a new
count loaded at the next half-cycle edge), the output running 32 frames behind the wave.
"""

import math
import struct
import wave
from fractions import Fraction

CLOCK_HZ = 1193180
RATE_HZ = 48000
PERIOD_CLOCKS = 2048
DELAY_FRAMES = 32  # the band-limited step's half length
RAMP_FRAMES = 72  # the gate's ramp
SILENT_COUNT = 49  # counts up to this are above what the output carries
LEVEL = 0.25 * 32767  # the wave's plateau in 16-bit units


def read_wav(path):
    """The 16-bit mono samples of a WAV file at 48 kHz; raises when it is anything else."""
    with wave.open(str(path), "rb") as recording:
        if recording.getsampwidth() != 2 or recording.getframerate() != RATE_HZ:
            raise ValueError(f"{path}: {recording.getparams()}")
        if recording.getnchannels() != 1:
            raise ValueError(f"{path}: {recording.getnchannels()} channels")
        frames = recording.getnframes()
        return list(struct.unpack(f"<{frames}h", recording.readframes(frames)))


def divisor_of(frequency):
    return 18 if frequency == 0 else CLOCK_HZ // frequency


def frame_of_clock(clock):
    """A timer clock as the exact output frame at which it is heard."""
    return Fraction(clock * RATE_HZ, CLOCK_HZ) + DELAY_FRAMES


def boundary_clock(boundary):
    return boundary * PERIOD_CLOCKS


def first_sound(samples, start=0):
    """The index of the first sample that is not zero, from `start` on."""
    for index in range(start, len(samples)):
        if samples[index] != 0:
            return index
    return None


def opening_boundary(first_nonzero):
    """The period boundary at which the gate opened, from the first sample it made audible: the
    ramp starts in the first whole frame at or after the boundary, heard DELAY_FRAMES later."""
    guess = int((first_nonzero - DELAY_FRAMES) * CLOCK_HZ / RATE_HZ / PERIOD_CLOCKS)
    for boundary in range(max(0, guess - 2), guess + 3):
        if math.ceil(frame_of_clock(boundary_clock(boundary))) == first_nonzero:
            return boundary
    return None


def mode3_edges(tones, opening):
    """The edges, as (clock, count in use), of tones [(divisor, periods), ...] played back to
    back from boundary `opening` on, until the gate closes after the last."""
    start = boundary_clock(opening)
    joins = []
    clock = start
    for divisor, periods in tones:
        joins.append((clock, divisor))
        clock += periods * PERIOD_CLOCKS
    closing = clock
    edges = []
    count = joins[0][1]
    written = count
    next_join = 1
    high = True
    clock = start
    while True:
        clock += (count + 1) // 2 if high else count // 2
        if clock >= closing:
            return edges, closing
        while next_join < len(joins) and joins[next_join][0] <= clock:
            written = joins[next_join][1]
            next_join += 1
        high = not high
        count = written
        edges.append((clock, count))


def crossings(samples, start, end):
    """Where the signal passes zero between frames `start` and `end`, as fractional frames."""
    found = []
    for index in range(max(start, 1), min(end, len(samples))):
        a = samples[index - 1]
        b = samples[index]
        if (a < 0 <= b) or (a >= 0 > b):
            found.append(index - 1 + a / (a - b))
    return found


def compare_edges(samples, tones, opening, tolerance=0.1):
    """Checks that every audible edge the tones should make is a zero crossing at its frame,
    that there are no others, and returns the frame at which the gate closes. Edges under the
    opening ramp and within the step's reach of a silent stretch are left out."""
    edges, closing = mode3_edges(tones, opening)
    first = float(frame_of_clock(boundary_clock(opening))) + RAMP_FRAMES + 8
    last = float(frame_of_clock(closing)) - 2
    expected = [float(frame_of_clock(clock)) for clock, _ in edges]
    expected = [frame for frame in expected if first <= frame < last]
    # Near a silent stretch the wave steps to its mean and rings; measure away from it.
    reach = DELAY_FRAMES + 4
    expected = [f for f in expected if not near_silence(f, tones, opening, reach)]
    found = [f for f in crossings(samples, math.ceil(first), math.floor(last))
             if not near_silence(f, tones, opening, reach)]
    problems = []
    if len(found) != len(expected):
        problems.append(f"{len(found)} crossings where {len(expected)} edges belong")
    for index, (heard, due) in enumerate(zip(found, expected)):
        if abs(heard - due) > tolerance:
            problems.append(f"edge {index} heard at frame {heard:.3f}, due at {due:.3f}")
            break
    return problems, float(frame_of_clock(closing))


def near_silence(frame, tones, opening, reach):
    """True when `frame` lies in a silent tone or within `reach` frames around its ends (the
    silent count takes over at a half-cycle edge shortly after the join)."""
    clock = boundary_clock(opening)
    for divisor, periods in tones:
        end = clock + periods * PERIOD_CLOCKS
        if divisor <= SILENT_COUNT:
            if float(frame_of_clock(clock)) - reach <= frame <= float(frame_of_clock(end)) + reach:
                return True
        clock = end
    return False


def frequency(samples, start, end):
    """The frequency of a steady wave between two frames, from its first and last crossing."""
    found = crossings(samples, start, end)
    return (len(found) - 1) / 2 * RATE_HZ / (found[-1] - found[0])


def envelope(samples, start, end, width=8):
    """The peak magnitude in each window of `width` frames."""
    return [max(abs(s) for s in samples[at:at + width])
            for at in range(start, end - width + 1, width)]


def sound_regions(samples, gap_frames=RATE_HZ // 20):
    """(first, last) frames of each stretch of sound, stretches parted by at least `gap_frames`
    of exact silence."""
    regions = []
    first = last = None
    for index, sample in enumerate(samples):
        if sample == 0:
            continue
        if first is None:
            first = index
        elif index - last > gap_frames:
            regions.append((first, last))
            first = index
        last = index
    if first is not None:
        regions.append((first, last))
    return regions


def half_level_span(samples, start, end):
    """The first and last frame between `start` and `end` at which the local peak (over 9
    frames, so that crossings do not count) reaches half the wave's level."""
    half = LEVEL / 2
    first = last = None
    for index in range(start, min(end, len(samples))):
        window = samples[max(0, index - 4):index + 5]
        if max(abs(s) for s in window) >= half:
            if first is None:
                first = index
            last = index
    return first, last
