#!/usr/bin/env python3
"""CPU of the program playing through a sound server, side by side with SoX's play of the same
square wave in the same run; prints one table.

    bench/server_cpu.py path/to/zephyrtone [--seconds 10] [--program-env NAME=VALUE]...

Two runs, each on servers of this script's own (headless, a 48 kHz mono null sink, their own
home and runtime directory):
- PipeWire (the e2e tests' null-sink configuration, plus PipeWire's PulseAudio protocol so
  that SoX reaches the same server): the program on PipeWire by itself (SDL_AUDIODRIVER unset),
  the program through SDL's pipewire driver, and SoX's play;
- PulseAudio: the program through SDL's pulseaudio driver, and SoX's play.
The programs sit in the tone generator at 440 Hz with no key, each on a pseudo-terminal of its
own; SoX plays `synth square 440` at the same level. Over the same window (after a second to
settle) each process's CPU is taken from the scheduler's per-thread run times
(/proc/PID/task/TID/schedstat) and the wake-ups from the threads' voluntary context switches;
the servers' own CPU is shown too.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(0, str(here.parent / "tests" / "e2e"))
import pipewire_server as pws  # noqa: E402
import sound_servers as ss  # noqa: E402
import whole_process as wp  # noqa: E402
from pulse_server import SoundServer as PulseServer  # noqa: E402

SETTLE_S = 1.0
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


def pipewire_run(program, scratch, seconds):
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
        runs.append(generator(program, env))
        runs.append(generator(program, dict(env, SDL_AUDIODRIVER="pipewire")))
        players.append(sox(env))
        processes = [Measured("zephyrtone, PipeWire by itself", runs[0].process.pid),
                     Measured("zephyrtone, SDL's pipewire driver", runs[1].process.pid),
                     Measured("SoX play (PipeWire's PulseAudio protocol)", players[0].pid),
                     Measured("pipewire (server)", server.server.pid)]
        node_names = [n.get("node.name") for n in server.nodes_of(runs[0].process.pid)]
        if node_names != ["zephyrtone"]:
            raise SystemExit(f"the program's stream is not its own: {node_names}")
        wall = measure(processes, seconds)
        notices = [run.notice() for run in runs]
    finally:
        stop_all(runs, players)
        server.close()
    return processes, wall, notices


def pulse_run(program, scratch, seconds):
    server = PulseServer(scratch)
    runs, players = [], []
    try:
        ss.bring_up(server)
        runs.append(generator(program, dict(server.env, SDL_AUDIODRIVER="pulseaudio")))
        players.append(sox(server.env))
        processes = [Measured("zephyrtone, SDL's pulseaudio driver", runs[0].process.pid),
                     Measured("SoX play (PulseAudio)", players[0].pid),
                     Measured("pulseaudio (server)", server.process.pid)]
        wall = measure(processes, seconds)
        notices = [run.notice() for run in runs]
    finally:
        stop_all(runs, players)
        server.close()
    return processes, wall, notices


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", type=Path)
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each window")
    parser.add_argument("--program-env", action="append", default=[], metavar="NAME=VALUE",
                        help="a variable for the program's environment alone")
    args = parser.parse_args()
    program = args.program.resolve()
    for assignment in args.program_env:
        name, _, value = assignment.partition("=")
        program_variables[name] = value
    for tool in (*pws.TOOLS, "pulseaudio", "pactl", "play"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is not installed (scripts/install-deps brings it)")
    print(wp.machine_description(), flush=True)
    if program_variables:
        print(f"the program's own variables: {program_variables}")
    tables = []
    with tempfile.TemporaryDirectory(prefix="zt-servers-") as temporary:
        for name, run in (("PipeWire", pipewire_run), ("PulseAudio", pulse_run)):
            scratch = Path(temporary) / name
            scratch.mkdir()
            tables.append((name, *run(program, scratch, args.seconds)))
    for name, processes, wall, notices in tables:
        print(f"\n{name}, {wall:.1f} s:")
        figures = [(p.label, *p.figures(wall)) for p in processes]
        width = max(len(f[0]) for f in figures)
        for label, cpu, wakes, parts in figures:
            print(f"  {label:<{width}}  {cpu:6.3f}% of a core, {wakes:5.0f} wake-ups/s  ({parts})")
        sox_cpu = next(cpu for label, cpu, _, _ in figures if label.startswith("SoX"))
        for label, cpu, _, _ in figures:
            if label.startswith("zephyrtone"):
                print(f"  {label}: {cpu / sox_cpu:.2f} x SoX's CPU")
        for notice in notices:
            if notice:
                print(f"  notice: {notice}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
