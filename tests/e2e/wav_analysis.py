"""Measures ZEPHYRTONE_WAV recordings: where sound is, and the square wave's cycles.

The speaker is a DC-blocked square wave, so each cycle has one rising zero crossing, steep
enough to place to a small fraction of a frame by linear interpolation.
"""

import struct
from array import array
from dataclasses import dataclass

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
    data = open(path, "rb").read()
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
