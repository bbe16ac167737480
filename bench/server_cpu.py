#!/usr/bin/env python3
"""CPU of the program playing through a sound server, side by side with the servers' own players
of the same square wave in the same window; prints one table a round.

    bench/server_cpu.py path/to/zephyrtone [--seconds 10] [--rounds 2] [--program-env NAME=VALUE]...

Each round has two windows, each on servers of this script's own (headless, a 48 kHz mono null
sink, their own home and runtime directory); the rounds alternate which of the two comes first
and in which order the players start:
- PipeWire (the e2e tests' null-sink configuration, plus PipeWire's PulseAudio protocol so
  that SoX reaches the same server): the program on PipeWire by itself (SDL_AUDIODRIVER unset),
  the program through SDL's pipewire driver, pw-cat at the same quantum (--latency=512) and
  SoX's play;
- PulseAudio: the program on libpulse's own stream (SDL_AUDIODRIVER unset), the program through
  SDL's pulseaudio driver, pacat at the same target (--latency-msec=21) and SoX's play.
The programs sit in the tone generator at 440 Hz with no key, each on a pseudo-terminal of its
own; pw-cat and pacat play a file of the same square (a quarter of full scale, 48 kHz mono
16-bit, written by this script), SoX plays `synth square 440` at that level. Over the same
window (after a second to settle) each process's CPU is taken from the scheduler's per-thread
run times (/proc/PID/task/TID/schedstat) and the wake-ups from the threads' voluntary context
switches; the servers' own CPU is shown too, and each program beside the server's own player.
"""

import argparse
import array
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(0, str(here.parent / "tests" / "e2e"))
import pipewire_server as pws  # noqa: E402
import sound_servers as ss  # noqa: E402
import whole_process as wp  # noqa: E402
from pulse_server import SoundServer as PulseServer  # noqa: E402

SETTLE_S = 1.0
RATE_HZ = 48000
# The program's square at 440 Hz: the divisor 1193180 // 440 = 2711, a quarter of full scale.
SQUARE_HZ = 1193180 / 2711
LEVEL = 8192
# SoX's level matches the program's square: a quarter of full scale.
SOX = ["play", "-q", "-n", "-r", "48000", "-c", "1", "-b", "16", "synth", "3600", "square",
       "440", "vol", "0.25"]


def threads(pid):
    """{tid: (name, run time in ns, voluntary context switches)} of a live process."""
    found = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            run_ns = int((task / "schedstat").read_text().split()[0])
            switches = 0
            for line in (task / "status").read_text().splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    switches = int(line.split()[1])
        except (OSError, IndexError, ValueError):
            continue
        found[task.name] = (name, run_ns, switches)
    return found


class Measured:
    """One process of a run: its threads sampled at the start and end of the window."""

    def __init__(self, label, pid):
        self.label = label
        self.pid = pid
        self.before = self.after = None

    def figures(self, wall_s):
        """Total CPU % of a core, wake-ups a second, and the busiest threads' split."""
        split = []
        total_ns = total_switches = 0
        for tid, (name, run_ns, switches) in self.after.items():
            start = self.before.get(tid, (name, 0, 0))
            used = run_ns - start[1]
            woke = switches - start[2]
            total_ns += used
            total_switches += woke
            split.append((used, name, woke))
        split.sort(reverse=True)
        parts = ", ".join(f"{name} {used / wall_s / 1e7:.3f}% {woke / wall_s:.0f}/s"
                          for used, name, woke in split if used > 0)
        return total_ns / wall_s / 1e7, total_switches / wall_s, parts


def measure(processes, seconds):
    time.sleep(SETTLE_S)
    for p in processes:
        p.before = threads(p.pid)
    since = time.monotonic()
    time.sleep(seconds)
    for p in processes:
        p.after = threads(p.pid)
    return time.monotonic() - since


# Variables for the program alone, not for SoX (--program-env), to compare settings.
program_variables = {}


def generator(program, env):
    env = dict(env, LANG="C.UTF-8", TERM="xterm-256color", **program_variables)
    run = wp.PtyProgram(program, env)
    wp.enter_generator(run)
    return run


def square_file(path, seconds):
    """A WAV file of the square, long enough for a window and its settling."""
    frames = int(seconds * RATE_HZ)
    half = RATE_HZ / SQUARE_HZ / 2
    samples = array.array("h", (LEVEL if int(i / half) % 2 == 0 else -LEVEL
                                for i in range(frames)))
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE_HZ)
        out.writeframes(samples.tobytes())
    return path


def pacat(env, square):
    return subprocess.Popen(["pacat", "--latency-msec=21", "--rate=48000", "--channels=1",
                             "--format=s16le", "--file-format=wav", str(square)],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def pw_cat(env, square):
    return subprocess.Popen(["pw-cat", "--playback", "--latency=512", "--rate=48000",
                             "--channels=1", "--format=s16", str(square)],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def started_in_order(starts, reverse, runs, players):
    """Starts the players (label, start) in order, or in the reverse order, each into `runs`
    (the programs) or `players` as it starts, so that a failure leaves none running; returns
    them in the given order as (label, started)."""
    made = {}
    for label, start in (reversed(starts) if reverse else starts):
        made[label] = start()
        (runs if label.startswith("zephyrtone") else players).append(made[label])
    return [(label, made[label]) for label, _ in starts]


def sox(env):
    return subprocess.Popen(SOX, env=dict(env, AUDIODRIVER="pulseaudio"),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def stop_all(runs, players):
    for run in runs:
        if run.process.poll() is None:
            wp.leave_generator(run)
    for player in players:
        ss.end(player.pid, player)


def pipewire_run(program, scratch, seconds, square, reverse):
    config = scratch / "null-sink-pulse.conf"
    # PipeWire's own PulseAudio protocol, the one a desktop's pipewire-pulse serves.
    config.write_text(pws.CONFIG.read_text().replace(
        "context.modules = [",
        'context.modules = [\n    { name = libpipewire-module-protocol-pulse\n'
        '        args = { server.address = [ "unix:native" ] } }', 1))
    server = pws.PipeWireServer(scratch, config)
    runs, players = [], []
    try:
        ss.bring_up(server)
        env = dict(server.env)
        env["PULSE_SERVER"] = f"unix:{env['XDG_RUNTIME_DIR']}/pulse/native"
        env.pop("SDL_AUDIODRIVER", None)
        started = started_in_order(
            [("zephyrtone, PipeWire by itself", lambda: generator(program, env)),
             ("zephyrtone, SDL's pipewire driver",
              lambda: generator(program, dict(env, SDL_AUDIODRIVER="pipewire"))),
             ("pw-cat --latency=512", lambda: pw_cat(env, square)),
             ("SoX play (PipeWire's PulseAudio protocol)", lambda: sox(env))], reverse, runs, players)
        processes = [Measured(label, made.process.pid if label.startswith("zephyrtone")
                              else made.pid) for label, made in started]
        processes.append(Measured("pipewire (server)", server.server.pid))
        own_pid = next(made.process.pid for label, made in started
                       if label == "zephyrtone, PipeWire by itself")
        node_names = [n.get("node.name") for n in server.nodes_of(own_pid)]
        if node_names != ["zephyrtone"]:
            raise SystemExit(f"the program's stream is not its own: {node_names}")
        wall = measure(processes, seconds)
        notices = [run.notice() for run in runs]
    finally:
        stop_all(runs, players)
        server.close()
    return processes, wall, notices


def pulse_run(program, scratch, seconds, square, reverse):
    server = PulseServer(scratch)
    runs, players = [], []
    try:
        ss.bring_up(server)
        env = dict(server.env)
        env.pop("SDL_AUDIODRIVER", None)
        started = started_in_order(
            [("zephyrtone, libpulse's own stream", lambda: generator(program, env)),
             ("zephyrtone, SDL's pulseaudio driver",
              lambda: generator(program, dict(env, SDL_AUDIODRIVER="pulseaudio"))),
             ("pacat --latency-msec=21", lambda: pacat(env, square)),
             ("SoX play (PulseAudio)", lambda: sox(env))], reverse, runs, players)
        processes = [Measured(label, made.process.pid if label.startswith("zephyrtone")
                              else made.pid) for label, made in started]
        processes.append(Measured("pulseaudio (server)", server.process.pid))
        own_pid = next(made.process.pid for label, made in started
                       if label == "zephyrtone, libpulse's own stream")
        own = [name for name, _, _ in threads(own_pid).values()]
        if "zt-pulseaudio" not in own:
            raise SystemExit(f"the program's stream is not libpulse's own: threads {own}")
        wall = measure(processes, seconds)
        notices = [run.notice() for run in runs]
    finally:
        stop_all(runs, players)
        server.close()
    return processes, wall, notices


# Each program beside the server's own player of that window, and beside SoX.
REFERENCES = {"zephyrtone, PipeWire by itself": "pw-cat",
              "zephyrtone, SDL's pipewire driver": "pw-cat",
              "zephyrtone, libpulse's own stream": "pacat",
              "zephyrtone, SDL's pulseaudio driver": "pacat"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", type=Path)
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each window")
    parser.add_argument("--rounds", type=int, default=2, help="rounds of both windows")
    parser.add_argument("--program-env", action="append", default=[], metavar="NAME=VALUE",
                        help="a variable for the program's environment alone")
    args = parser.parse_args()
    program = args.program.resolve()
    for assignment in args.program_env:
        name, _, value = assignment.partition("=")
        program_variables[name] = value
    for tool in (*pws.TOOLS, "pw-cat", "pulseaudio", "pactl", "pacat", "play"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is not installed (scripts/install-deps brings it)")
    print(wp.machine_description(), flush=True)
    if program_variables:
        print(f"the program's own variables: {program_variables}")
    ratios = {}
    with tempfile.TemporaryDirectory(prefix="zt-servers-") as temporary:
        square = square_file(Path(temporary) / "square.wav", args.seconds + SETTLE_S + 10)
        for round_number in range(args.rounds):
            reverse = round_number % 2 == 1
            windows = [("PipeWire", pipewire_run), ("PulseAudio", pulse_run)]
            if reverse:
                windows.reverse()
            for name, run in windows:
                scratch = Path(temporary) / f"{name}-{round_number}"
                scratch.mkdir()
                processes, wall, notices = run(program, scratch, args.seconds, square, reverse)
                print(f"\nround {round_number + 1}, {name}, {wall:.1f} s"
                      f"{' (players started in the reverse order)' if reverse else ''}:")
                figures = [(p.label, *p.figures(wall)) for p in processes]
                width = max(len(f[0]) for f in figures)
                for label, cpu, wakes, parts in figures:
                    print(f"  {label:<{width}}  {cpu:6.3f}% of a core, {wakes:5.0f} wake-ups/s"
                          f"  ({parts})")
                cpu_of = {label: cpu for label, cpu, _, _ in figures}
                sox_cpu = next(cpu for label, cpu in cpu_of.items() if label.startswith("SoX"))
                for label, reference in REFERENCES.items():
                    if label not in cpu_of:
                        continue
                    player_cpu = next(cpu for other, cpu in cpu_of.items()
                                      if other.startswith(reference))
                    ratio = cpu_of[label] / player_cpu
                    ratios.setdefault(label, []).append(ratio)
                    print(f"  {label}: {ratio:.2f} x {reference}'s CPU, "
                          f"{cpu_of[label] / sox_cpu:.2f} x SoX's")
                for notice in notices:
                    if notice:
                        print(f"  notice: {notice}")
                sys.stdout.flush()
    print("\nEach program against the server's own player, every round:")
    for label, values in ratios.items():
        print(f"  {label}: " + ", ".join(f"{v:.2f}" for v in values) +
              f" x {REFERENCES[label]}'s CPU")
    return 0


if __name__ == "__main__":
    sys.exit(main())
