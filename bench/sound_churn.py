#!/usr/bin/env python3
"""A sound server killed and started again, over and over, while the tone player plays: counts
the holes in the recording, the tones off the tone grid, and how far the sound drifts from the
calls that queued it; prints one table.

    bench/sound_churn.py path/to/tone_player [--server pulse|pipewire|pipewire-sdl]
        [--restarts 100] [--load N] [--seed S]

The server is one of this script's own (headless, a 48 kHz mono null sink, its own home and
runtime directory): PulseAudio through SDL's pulseaudio driver, PipeWire through the program's
own stream, or PipeWire through SDL's pipewire driver. Each cycle plays 0.5-1.5 s on the server,
kills it (SIGKILL: its clients hear nothing first), leaves it away 0.2-1.0 s, starts it again and
waits until the player's stream is back. With --load N, `stress-ng --cpu N` keeps N cores busy
for the whole run.

What is measured, all from the player's own recording (every frame it rendered, to whichever
device held it) and its "returned" lines:
- holes: runs of 16 or more exact zeros between the first tone and the last whole one (the wave
  crosses zero in one frame; a tone queue that ran dry leaves a ramp and then zeros);
- off grid: tones whose edges are not at their frames, to 0.1 frame, counted from the opening;
  the largest shift, in timer periods (82.4 frames);
- drift: the time from each play_tone return to the start of the tone it let through, as the
  recording places it; its median after the last return to the server, less its median before
  the first kill. A clock that counts frames the dead server never played runs ahead by them.
"""

import argparse
import bisect
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "tests" / "e2e"))
import pipewire_server as pws  # noqa: E402
import pulse_server  # noqa: E402
import sound_servers as ss  # noqa: E402
import wav_analysis as wa  # noqa: E402

TONE_PERIODS = 33
HOLE_FRAMES = 16
BUFFER_MS = 512 * 1000 / wa.RATE_HZ


class Churned:
    """The server under churn: bring_up(), kill(), stream_back(pid), env."""

    def __init__(self, kind, scratch):
        self.kind = kind
        if kind == "pulse":
            self.server = pulse_server.SoundServer(scratch)
            self.env = dict(self.server.env, SDL_AUDIODRIVER="pulseaudio")
        else:
            self.server = pws.PipeWireServer(scratch)
            self.env = dict(self.server.env)
            if kind == "pipewire-sdl":
                self.env["SDL_AUDIODRIVER"] = "pipewire"

    def kill(self):
        if self.kind == "pulse":
            self.server.kill()
        else:
            self.server.kill_server()

    def bring_up(self):
        ss.bring_up(self.server)

    def stream_back(self, pid):
        if self.kind == "pulse":
            return bool(self.server.pactl("list", "short", "sink-inputs").stdout.strip())
        return bool(self.server.nodes_of(pid))

    def close(self):
        self.server.close()


def tone_starts(opening, count):
    """The frame at which each tone of the plan starts, from the opening boundary."""
    return [float(wa.frame_of_clock(wa.boundary_clock(opening + TONE_PERIODS * i)))
            for i in range(count)]


def holes(samples, first, last):
    found = []
    run = 0
    for index in range(first, last):
        if samples[index] == 0:
            run += 1
            continue
        if run >= HOLE_FRAMES:
            found.append((index - run, run))
        run = 0
    return found


def off_grid(samples, tones, opening):
    """(tones with an edge away from its frame, the largest distance in frames, the first
    such tone)."""
    edges, _ = wa.mode3_edges(tones, opening)
    expected = [float(wa.frame_of_clock(clock)) for clock, _ in edges]
    first = float(wa.frame_of_clock(wa.boundary_clock(opening))) + wa.RAMP_FRAMES + 8
    last = expected[-1] - 2 if expected else first
    found = wa.crossings(samples, int(first), int(last))
    tone_frames = TONE_PERIODS * wa.TIMER_PERIOD_S * wa.RATE_HZ
    start = float(wa.frame_of_clock(wa.boundary_clock(opening)))
    bad_tones = set()
    largest = 0.0
    for due in expected:
        if not first <= due < last:
            continue
        at = bisect.bisect_left(found, due)
        near = [found[i] for i in (at - 1, at) if 0 <= i < len(found)]
        distance = min((abs(f - due) for f in near), default=float("inf"))
        if distance > 0.1:
            bad_tones.add(int((due - start) // tone_frames))
            largest = max(largest, distance)
    return len(bad_tones), largest, min(bad_tones, default=None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("player")
    parser.add_argument("--server", choices=("pulse", "pipewire", "pipewire-sdl"),
                        default="pulse")
    parser.add_argument("--restarts", type=int, default=100)
    parser.add_argument("--load", type=int, default=0, help="cores that stress-ng keeps busy")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--verbose", action="store_true",
                        help="the median time from call to tone in each stretch")
    parser.add_argument("--keep", help="a folder to keep the recording and the player's lines in")
    args = parser.parse_args()
    randomly = random.Random(args.seed)
    player_path = Path(args.player).resolve()

    scratch_dir = tempfile.TemporaryDirectory()
    scratch = Path(scratch_dir.name)
    churned = Churned(args.server, scratch)
    stress = None
    player = None
    try:
        churned.bring_up()
        if args.load > 0:
            if shutil.which("stress-ng") is None:
                sys.exit("--load needs stress-ng (package stress-ng)")
            stress = subprocess.Popen(["stress-ng", "--cpu", str(args.load), "--quiet"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
        captured = scratch / "captured.wav"
        lines = scratch / "returned.txt"
        told = scratch / "stderr.txt"
        # 440 and 880 Hz in fours: every join shows a gap or a shift. Enough for every cycle
        # at its longest, and more; the player is ended when the churn is done.
        cycle_s = 1.5 + 1.0 + 3.0
        plan = [(440, 4), (880, 4)] * int((args.restarts * cycle_s + 30) / (8 * 0.0566) + 1)
        steps = [f"{hertz}:1x{count}" for hertz, count in plan]
        env = dict(churned.env, ZEPHYRTONE_WAV=str(captured))
        with open(lines, "w") as out, open(told, "w") as err:
            # Line by line: the player is ended by a signal, which flushes nothing.
            player = subprocess.Popen(["stdbuf", "-oL", str(player_path), *steps], env=env,
                                      stdout=out, stderr=err)
        began = time.monotonic()
        ss.wait_until(lambda: churned.stream_back(player.pid), ss.START_TIMEOUT_S,
                      "the player's stream")
        time.sleep(2.0)
        first_kill = time.monotonic()
        back_times = []
        killed_times = []
        for _ in range(args.restarts):
            killed_times.append(time.monotonic())
            churned.kill()
            time.sleep(randomly.uniform(0.2, 1.0))
            churned.bring_up()
            ss.wait_until(lambda: churned.stream_back(player.pid), 10,
                          "the player's stream again")
            back_times.append(time.monotonic())
            time.sleep(randomly.uniform(0.5, 1.5))
        time.sleep(3.0)
        last_back = back_times[-1] if back_times else first_kill
        ended = time.monotonic()
        ss.end(player.pid, player)
    finally:
        if player is not None and player.poll() is None:
            ss.end(player.pid, player)
        if stress is not None:
            ss.end(stress.pid, stress)
        churned.close()

    samples = wa.samples_of(captured)
    opening = wa.opening_boundary(wa.first_sound(samples))
    tone_frames = TONE_PERIODS * wa.TIMER_PERIOD_S * wa.RATE_HZ
    whole = int((len(samples) - wa.frame_of_clock(wa.boundary_clock(opening))) // tone_frames) - 2
    tones = [(wa.divisor_of(hertz), TONE_PERIODS) for hertz, count in plan
             for _ in range(count)][:whole]
    starts = tone_starts(opening, whole + 1)
    found_holes = holes(samples, int(starts[0]) + wa.RAMP_FRAMES, int(starts[-1]))
    bad, largest, first_bad = off_grid(samples, tones, opening)

    returns = [float(line.split()[1]) for line in lines.read_text().splitlines()
               if line.startswith("returned ")]
    # The call that returned i-th let the (i + 2)-th tone through: the first two go on at once.
    lag = [(r, starts[i + 2] / wa.RATE_HZ - (r - began)) for i, r in enumerate(returns)
           if i + 2 < len(starts)]
    before = [d for r, d in lag if began + 1.0 <= r <= first_kill]
    after = [d for r, d in lag if last_back + 1.0 <= r <= ended]
    drift_ms = (statistics.median(after) - statistics.median(before)) * 1000 \
        if before and after else float("nan")
    notices = told.read_text().strip().splitlines()
    if args.verbose:
        # The median time from call to tone on the server (from 0.5 s after each return to the
        # next kill) and on our own clock (from 0.3 s after each kill to the return).
        edges = [(began, "start")] + [(t, "kill") for t in killed_times] + \
            [(t, "back") for t in back_times] + [(ended, "end")]
        edges.sort()
        for (t0, what0), (t1, _) in zip(edges, edges[1:]):
            inside = [d for r, d in lag if t0 + 0.4 <= r <= t1]
            if inside:
                where = "own clock" if what0 == "kill" else "server"
                print(f"{t0 - began:8.2f} s {where:<10} lag {statistics.median(inside) * 1000:8.2f} ms")
    load = os.getloadavg()[0]

    print(f"server {args.server}, {args.restarts} restarts, stress-ng --cpu {args.load}, "
          f"load average {load:.1f} on {os.cpu_count()} cores, seed {args.seed}")
    print(f"{'what':<34}{'value':>14}")
    print(f"{'seconds recorded':<34}{len(samples) / wa.RATE_HZ:>14.1f}")
    print(f"{'tones checked':<34}{whole:>14}")
    print(f"{'holes (>= 16 exact zeros)':<34}{len(found_holes):>14}")
    print(f"{'frames in holes':<34}{sum(n for _, n in found_holes):>14}")
    print(f"{'tones off the grid':<34}{bad:>14}")
    print(f"{'largest shift (timer periods)':<34}{largest / (wa.TIMER_PERIOD_S * wa.RATE_HZ):>14.2f}")
    print(f"{'drift after the churn (ms)':<34}{drift_ms:>14.1f}")
    print(f"{'drift (buffers of 512 frames)':<34}{drift_ms / BUFFER_MS:>14.2f}")
    print(f"notices: {notices}")
    if found_holes:
        print(f"first holes (frame, zeros): {found_holes[:8]}")
    if args.verbose and first_bad is not None and first_bad - 2 < len(returns):
        at = returns[max(0, first_bad - 2)] - began
        near = min([(abs(at - (t - began)), w) for t, w in
                    [(t, "kill") for t in killed_times] + [(t, "back") for t in back_times]],
                   default=(0, "?"))
        print(f"first tone off the grid: {first_bad}, at {at:.2f} s, {near[0]:.2f} s from a "
              f"{near[1]}")
    if args.verbose:
        # Where each hole lies on the monotonic clock, by the call that let its tone through.
        for frame, zeros in found_holes[:20]:
            tone = max(0, bisect.bisect_right(starts, frame) - 1)
            if 0 <= tone - 2 < len(returns):
                at = returns[tone - 2] - began
                near = min([(abs(at - (t - began)), w) for t, w in
                            [(t, "kill") for t in killed_times] + [(t, "back") for t in back_times]],
                           default=(0, "?"))
                print(f"hole of {zeros} at {at:.2f} s, {near[0]:.2f} s from a {near[1]}")
    if args.keep:
        keep = Path(args.keep)
        keep.mkdir(parents=True, exist_ok=True)
        shutil.copy(captured, keep / "captured.wav")
        shutil.copy(lines, keep / "returned.txt")
    scratch_dir.cleanup()


if __name__ == "__main__":
    main()
