"""Measures ZEPHYRTONE_WAV recordings: where sound is, and the square wave's cycles.

The speaker is a DC-blocked square wave, so each cycle has one rising zero crossing, steep
enough to place to a small fraction of a frame by linear interpolation.
"""

import math
import struct
from array import array
from dataclasses import dataclass
from fractions import Fraction

TIMER_HZ = 1193180
PERIODS_PER_TICK_TONE = 33
TIMER_PERIOD_S = 2048 / TIMER_HZ


@dataclass
class Recording:
    rate_hz: int
    channels: int
    samples: array  # the first channel, 16-bit signed

    def tone_frames(self, periods=PERIODS_PER_TICK_TONE):
        """The length of a tone of `periods` timer periods, in (fractional) frames."""
        return periods * TIMER_PERIOD_S * self.rate_hz


def read_header(data):
    """(rate, channels, bits, offset of the sample data, its size or None) of a RIFF/WAVE
    file; the size is None when the header does not give it (a recording still running)."""
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a RIFF/WAVE file")
    position = 12
    rate = channels = bits = None
    while position + 8 <= len(data):
        chunk, size = struct.unpack_from("<4sI", data, position)
        body = position + 8
        if chunk == b"fmt ":
            audio_format, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", data, body)
            if audio_format != 1:
                raise ValueError(f"not PCM: format {audio_format}")
        elif chunk == b"data":
            if rate is None:
                raise ValueError("data before fmt")
            complete = body + size <= len(data) and size not in (0, 0xFFFFFFFF)
            return rate, channels, bits, body, size if complete else None
        position = body + size + (size & 1)
    raise ValueError("no data chunk")


def read_wav(path):
    with open(path, "rb") as file:
        data = file.read()
    rate, channels, bits, offset, size = read_header(data)
    if bits != 16:
        raise ValueError(f"{bits}-bit samples, want 16")
    end = offset + size if size is not None else len(data)
    end -= (end - offset) % (2 * channels)
    frames = array("h")
    frames.frombytes(data[offset:end])
    return Recording(rate, channels, frames[0::channels])


def sound_spans(samples, threshold, bridge_frames):
    """(first, last) frames of the runs where |sample| > threshold; quiet stretches shorter
    than bridge_frames (a square wave's own edges) do not split a run."""
    spans = []
    start = last = None
    for i, s in enumerate(samples):
        if s > threshold or s < -threshold:
            if start is None:
                start = i
            elif i - last > bridge_frames:
                spans.append((start, last))
                start = i
            last = i
    if start is not None:
        spans.append((start, last))
    return spans


def rising_crossings(samples, first, last):
    """Interpolated positions of the rising zero crossings between two frames."""
    positions = []
    previous = samples[first]
    for i in range(first + 1, last + 1):
        current = samples[i]
        if previous < 0 <= current:
            positions.append(i - 1 + (-previous) / (current - previous))
        previous = current
    return positions


@dataclass
class Run:
    """Consecutive whole cycles of one expected frequency."""

    frequency_index: int
    first_crossing: float  # where the run's first cycle starts
    last_crossing: float  # where its last cycle ends
    cycles: int

    def frequency_hz(self, rate_hz):
        return self.cycles * rate_hz / (self.last_crossing - self.first_crossing)


def runs_of(crossings, rate_hz, frequencies_hz, tolerance=0.01):
    """Classifies each cycle by the nearest of the expected frequencies (within `tolerance`,
    relative) and gathers consecutive cycles of one class; a cycle of none (the mixed cycle
    at a change of pitch) belongs to no run."""
    runs = []
    for start, end in zip(crossings, crossings[1:]):
        frequency = rate_hz / (end - start)
        index = min(range(len(frequencies_hz)),
                    key=lambda k: abs(frequency - frequencies_hz[k]))
        if abs(frequency - frequencies_hz[index]) > tolerance * frequencies_hz[index]:
            continue
        if runs and runs[-1].frequency_index == index and runs[-1].last_crossing == start:
            runs[-1].last_crossing = end
            runs[-1].cycles += 1
        else:
            runs.append(Run(index, start, end, 1))
    return runs


def ends_in_silence(recording, seconds, threshold):
    """True when the recording's last `seconds` stay within +-threshold (and are there)."""
    frames = int(seconds * recording.rate_hz)
    tail = recording.samples[-frames:]
    return len(recording.samples) >= frames and all(-threshold <= s <= threshold for s in tail)


# The timer's own rules, to measure a recording against what a sequence of tones should make:
# period boundaries every 2048 clocks of 1193180 Hz, channel 2 in mode 3 (high for (n+1)/2
# clocks, low for n/2, a new count loaded at the next half-cycle edge), the output running 32
# frames behind the wave. Written from those rules, not from the program.

CLOCK_HZ = TIMER_HZ
RATE_HZ = 48000
PERIOD_CLOCKS = 2048
DELAY_FRAMES = 32  # the band-limited step's half length
RAMP_FRAMES = 72  # the gate's ramp
SILENT_COUNT = 49  # counts up to this are above what the output carries
LEVEL = 0.25 * 32767  # the wave's plateau in 16-bit units


def samples_of(path):
    """The samples of a recording that must be 16-bit mono at 48 kHz, as a list."""
    recording = read_wav(path)
    if recording.rate_hz != RATE_HZ or recording.channels != 1:
        raise ValueError(f"{path}: {recording.rate_hz} Hz, {recording.channels} channels")
    return list(recording.samples)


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
    # The crossings are taken from half a frame before the first expected edge to half a frame
    # after the last: an edge that falls on the window's end itself, heard a hundredth of a
    # frame early, would otherwise count on one side and not on the other. A crossing lies
    # between two frames, so the search reaches one frame beyond.
    if expected:
        low, high = expected[0] - 0.5, expected[-1] + 0.5
    else:
        low, high = first, last
    found = [f for f in crossings(samples, math.floor(low), math.ceil(high) + 1)
             if low <= f < high and not near_silence(f, tones, opening, reach)]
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
    return sound_spans(samples, 0, gap_frames)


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
