#!/usr/bin/env python3
"""The whole program measured from outside, as a user's terminal sees it; prints one table.

    bench/whole_process.py path/to/zephyrtone [--seconds 10] [--starts 5]

The program runs on a pseudo-terminal of 80x25 that this script owns, with SDL_AUDIODRIVER=dummy
(so on its own clock), ZEPHYRTONE_WAV recording what it plays and ZEPHYRTONE_AUDIO_STATS
collecting its audio clock's lateness. A small screen model (tests/e2e/key_latency.py) follows
what it writes, so the script knows when the title, the menu, the prompt and the value line stand
on the screen.

- start-up: from the launch to the whole title screen, over several launches;
- generator, no key: CPU (utime+stime of every thread over the window), bytes the terminal
  got, the audio clock's rate against the monotonic clock, and gaps in the recording;
- generator, a key every pass: N keys typed ahead (at most 8 waiting, well inside the 15 the
  keyboard keeps), alternately r and f (+1000 Hz, -1000 Hz), are applied one per pass, so every pass changes the value line and sends one burst of bytes;
  the bursts' times give passes per wall-clock second, the pitch changes in the recording give
  passes per sample-clock second;
- peak memory (VmHWM) just before the end, and the audio clock's lateness per buffer;
- key to pitch: step keys at random moments, each timed from its arrival on the terminal to the
  first rendered sample of the new pitch (tests/e2e/key_latency.py: the recording's growth, seen
  every half millisecond, dates each frame on the program's own clock);
- the audio thread's and the program thread's wake-ups per second while the generator plays
  with no key (voluntary context switches of each thread).

CPU is also taken once without ZEPHYRTONE_WAV, as a user runs it. Every wait has a deadline;
the whole run takes about 3 x seconds + 30 s.
"""

import argparse
import array
import os
import platform
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import key_latency  # noqa: E402

TIMER_CLOCK_HZ = 1193180
TONE_PERIODS = 33
PERIOD_CLOCKS = 2048
PASSES_PER_SECOND = TIMER_CLOCK_HZ / (TONE_PERIODS * PERIOD_CLOCKS)  # 17.6505...
SAMPLE_RATE_HZ = 48000
TONE_FRAMES = SAMPLE_RATE_HZ / PASSES_PER_SECOND  # 2719.06
# Bytes that arrive closer together than this belong to one present; passes are 56.6 ms apart.
BURST_GAP_S = 0.015
DEADLINE_S = 10.0
# Keys typed ahead of the generator in the keyed window: never near the 15 the keyboard keeps.
KEYS_AHEAD = 8
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

TITLE_TOP = "Welcome to the Zephyrtone."
TITLE_BOTTOM = "Press any key to enter the programme."
MENU_TOP = "What would you like to do?"
PROMPT = "What initial value would you like? "
VALUE_LINE_440 = " 440 Hz    .44 KHz"
VALUE_LINE_1440 = " 1440 Hz    1.44 KHz"

class PtyProgram(key_latency.PtyRun):
    """The program on a pseudo-terminal, its standard error kept, with what the bench reads
    of it: the terminal's bytes and their bursts, CPU, wake-ups and memory."""

    def __init__(self, program, env):
        self.stderr = tempfile.TemporaryFile()
        self.launched = time.monotonic()
        super().__init__(program, env, stderr=self.stderr)

    def wait_until(self, condition, what, timeout=DEADLINE_S):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not condition(self.screen):
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    raise SystemExit(f"gave up waiting for {what}; screen:\n" + self.dump())
                self.lock.wait(min(left, 0.05))
            return time.monotonic()

    def dump(self):
        return "\n".join(self.screen.line(r) for r in range(1, key_latency.ROWS + 1)).rstrip()

    def bytes_since(self, since):
        with self.lock:
            return sum(len(d) for t, d in self.chunks if t >= since)

    def bursts_since(self, since):
        """Start times and sizes of the groups of reads that came after `since`."""
        with self.lock:
            chunks = [(t, len(d)) for t, d in self.chunks if t >= since]
        bursts = []
        last = None
        for t, n in chunks:
            if last is None or t - last > BURST_GAP_S:
                bursts.append([t, n])
            else:
                bursts[-1][1] += n
            last = t
        return bursts

    def cpu_seconds(self):
        """utime + stime of all threads, and the same from the scheduler's nanosecond counts."""
        fields = Path(f"/proc/{self.process.pid}/stat").read_text().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])
        exact = 0
        for task in Path(f"/proc/{self.process.pid}/task").iterdir():
            try:
                exact += int((task / "schedstat").read_text().split()[0])
            except (OSError, IndexError, ValueError):
                pass
        return ticks / CLOCK_TICKS, exact / 1e9

    def wake_ups(self):
        """Voluntary context switches (a thread's sleeps) of each thread: the program's own
        thread, and the others (the audio clock) by their thread id."""
        counts = {}
        for task in Path(f"/proc/{self.process.pid}/task").iterdir():
            name = "program" if task.name == str(self.process.pid) else f"thread {task.name}"
            try:
                for line in (task / "status").read_text().splitlines():
                    if line.startswith("voluntary_ctxt_switches:"):
                        counts[name] = int(line.split()[1])
            except OSError:
                continue
        return counts

    def status(self, field):
        for line in Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
        return None

    def finish(self, timeout=DEADLINE_S):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.send_signal(signal.SIGTERM)
            try:
                return self.process.wait(2)
            except subprocess.TimeoutExpired:
                self.process.kill()
                return self.process.wait()
        finally:
            self.reader.join(2)
            os.close(self.master)

    def notice(self):
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace").strip()


def environment(home, wav, stats):
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "HOME": str(home),
        "LANG": "C.UTF-8",
        "TERM": "xterm-256color",
        "SDL_AUDIODRIVER": "dummy",
        "ZEPHYRTONE_AUDIO_STATS": str(stats),
    }
    if wav is not None:
        env["ZEPHYRTONE_WAV"] = str(wav)
    return env


def title_shown(screen):
    return screen.line(1).startswith(TITLE_TOP) and screen.line(5) == TITLE_BOTTOM


def measure_start_up(program, work, launches):
    times = []
    for n in range(launches):
        env = environment(work, work / f"start{n}.wav", work / f"start{n}.stats")
        run = PtyProgram(program, env)
        shown = run.wait_until(title_shown, "the title screen")
        times.append(shown - run.launched)
        run.type(b" ")
        run.wait_until(lambda s: s.line(1) == MENU_TOP, "the menu")
        run.type(b"4\r")
        run.finish()
    return times


def wav_frames(path):
    with wave.open(str(path), "rb") as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1, "16-bit mono expected"
        rate = w.getframerate()
        samples = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        samples.byteswap()
    return rate, samples


def wav_data_frames(path):
    return (path.stat().st_size - 44) // 2


def frames_per_second(samples):
    """Least-squares slope of (time, frames written): the recording grows a buffer at a time."""
    mean_t = statistics.fmean(t for t, _ in samples)
    mean_f = statistics.fmean(f for _, f in samples)
    num = sum((t - mean_t) * (f - mean_f) for t, f in samples)
    den = sum((t - mean_t) ** 2 for t, _ in samples)
    return num / den


def enter_generator(run):
    run.wait_until(title_shown, "the title screen")
    run.type(b" ")
    run.wait_until(lambda s: s.line(1) == MENU_TOP, "the menu")
    run.type(b"1\r")
    run.wait_until(lambda s: s.line(1) == PROMPT.rstrip(), "the prompt")
    run.type(b"440\r")
    run.wait_until(lambda s: s.line(1) == VALUE_LINE_440, "the value line")
    time.sleep(1.0)  # let the start's one-off work (the first presents, the queue) pass


def leave_generator(run):
    run.type(b"\x1b")
    run.wait_until(lambda s: s.line(1) == MENU_TOP, "the menu after Esc")
    run.type(b"4\r")
    return run.finish()


def thread_times(pid):
    """{tid: (name, run time in ns, voluntary context switches)} from the scheduler."""
    found = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            run_ns = int((task / "schedstat").read_text().split()[0])
            switches = next(int(line.split()[1])
                            for line in (task / "status").read_text().splitlines()
                            if line.startswith("voluntary_ctxt_switches:"))
        except (OSError, IndexError, ValueError, StopIteration):
            continue
        found[task.name] = (name, run_ns, switches)
    return found


def per_thread(before, after, wall):
    """[(name, % of a core, wake-ups a second)] of every thread over the window, busiest
    first, and the total % of a core."""
    rows = []
    for tid, (name, run_ns, switches) in after.items():
        _, run_from, switches_from = before.get(tid, (name, 0, 0))
        rows.append((name, (run_ns - run_from) / wall / 1e7, (switches - switches_from) / wall))
    rows.sort(key=lambda row: -row[1])
    return rows, sum(cpu for _, cpu, _ in rows)


def idle_cpu_unrecorded(program, work, seconds):
    """CPU while the generator plays with no key, as a user runs it: nothing recorded, no
    statistics kept. The wake-up floor (bench/wake_floor, a process that only wakes as often)
    runs beside it over the same window, when it is built; both are counted thread by thread
    from the scheduler."""
    env = environment(work, None, work / "quiet.stats")
    del env["ZEPHYRTONE_AUDIO_STATS"]
    run = PtyProgram(program, env)
    enter_generator(run)
    floor_program = program.parent / "bench" / "wake_floor"
    floor = None
    if floor_program.is_file():
        floor = subprocess.Popen([str(floor_program)], stdin=subprocess.DEVNULL)
        time.sleep(0.5)
    since, cpu_from, wakes_from = time.monotonic(), run.cpu_seconds(), run.wake_ups()
    threads_from = thread_times(run.process.pid)
    floor_from = thread_times(floor.pid) if floor else {}
    time.sleep(seconds)
    wall, cpu_to, wakes_to = time.monotonic() - since, run.cpu_seconds(), run.wake_ups()
    threads = per_thread(threads_from, thread_times(run.process.pid), wall)
    floor_threads = per_thread(floor_from, thread_times(floor.pid), wall) if floor else None
    if floor:
        floor.kill()
        floor.wait()
    leave_generator(run)
    wakes = {name: (wakes_to[name] - wakes_from.get(name, 0)) / wall for name in wakes_to}
    return wall, cpu_from, cpu_to, wakes, threads, floor_threads


def edges_and_gaps(samples, rate):
    """Rising edges (sub-sample frame positions) of the square wave, and silent stretches."""
    peak = max(1, max(abs(min(samples)), abs(max(samples))))
    high, low = 0.3 * peak, -0.3 * peak
    quiet = 0.01 * peak
    edges = []
    state_high = samples[0] > 0
    last_low_index = 0
    gaps = []
    quiet_from = None
    for i, x in enumerate(samples):
        if abs(x) <= quiet:
            if quiet_from is None:
                quiet_from = i
        else:
            if quiet_from is not None and i - quiet_from > rate // 500:
                gaps.append((quiet_from, i))
            quiet_from = None
        if state_high:
            if x < low:
                state_high = False
                last_low_index = i
        elif x > high:
            state_high = True
            # The zero crossing between the last low sample and this one.
            j = i
            while j > last_low_index and samples[j - 1] > 0:
                j -= 1
            a, b = samples[j - 1], samples[j]
            edges.append(j - 1 + (-a / (b - a) if b != a else 0.0))
        else:
            if x < low:
                last_low_index = i
    return edges, gaps


def joins_between(edges, start_frame, end_frame, split_frames):
    """Frames at which the period crosses `split_frames`: the joins of r/f alternated tones."""
    joins = []
    previous_long = None
    for a, b in zip(edges, edges[1:]):
        if a < start_frame or b > end_frame:
            continue
        long = (b - a) > split_frames
        if previous_long is not None and long != previous_long:
            joins.append(a)
        previous_long = long
    return joins


def machine_description():
    model = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    load = os.getloadavg()
    return (
        f"{os.cpu_count()} cores ({model}), "
        f"Linux {platform.release()}, load average {load[0]:.2f} at start"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", type=Path)
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each window")
    parser.add_argument("--starts", type=int, default=5, help="launches timed to the title")
    parser.add_argument("--keys", type=int, default=40, help="keys timed to the new pitch")
    args = parser.parse_args()
    program = args.program.resolve()
    if not os.access(program, os.X_OK):
        raise SystemExit(f"not an executable program: {program}")

    print(machine_description(), flush=True)
    with tempfile.TemporaryDirectory(prefix="zt-bench-") as temporary:
        work = Path(temporary)
        start_times = measure_start_up(program, work, args.starts)

        wav, stats = work / "run.wav", work / "run.stats"
        (quiet_wall, quiet_cpu_from, quiet_cpu_to, quiet_wakes, quiet_threads,
         floor_threads) = idle_cpu_unrecorded(
            program, work, args.seconds)

        run = PtyProgram(program, environment(work, wav, stats))
        enter_generator(run)

        # No key.
        idle_from = time.monotonic()
        idle_cpu_from = run.cpu_seconds()
        growth = [(idle_from, wav_data_frames(wav))]
        deadline = idle_from + args.seconds
        while time.monotonic() < deadline:
            time.sleep(min(0.05, max(0.0, deadline - time.monotonic())))
            growth.append((time.monotonic(), wav_data_frames(wav)))
        idle_to = time.monotonic()
        idle_cpu_to = run.cpu_seconds()
        idle_bytes = run.bytes_since(idle_from) - run.bytes_since(idle_to)
        idle_wall = idle_to - idle_from
        sample_clock_rate = frames_per_second(growth)
        idle_frame_span = (growth[0][1], growth[-1][1])

        # A key every pass.
        keys = 2 * round(args.seconds * PASSES_PER_SECOND / 2)
        keyed_from = time.monotonic()
        keyed_cpu_from = run.cpu_seconds()
        keyed_frames_from = wav_data_frames(wav)
        # Typed ahead, but never more than the keyboard keeps (15): keys beyond it are dropped.
        typing = b"rf" * (keys // 2)
        typed = 0
        deadline = keyed_from + 2 * args.seconds + DEADLINE_S
        while len(run.bursts_since(keyed_from)) < keys and time.monotonic() < deadline:
            waiting = typed - len(run.bursts_since(keyed_from))
            if typed < keys and waiting < KEYS_AHEAD:
                run.type(typing[typed:typed + KEYS_AHEAD - waiting])
                typed = min(keys, typed + KEYS_AHEAD - waiting)
            time.sleep(0.02)
        keyed_cpu_to = run.cpu_seconds()
        keyed_to = time.monotonic()
        keyed_frames_to = wav_data_frames(wav)
        bursts = run.bursts_since(keyed_from)
        run.wait_until(lambda s: s.line(1) == VALUE_LINE_440, "the value line after the keys")
        peak_kib = run.status("VmHWM")
        rss_kib = run.status("VmRSS")

        notice = run.notice()
        status = leave_generator(run)

        rate, samples = wav_frames(wav)
        edges, gaps = edges_and_gaps(samples, rate)
        # The periods of 440 and 1440 Hz are 109 and 33 frames: split between them.
        joins = joins_between(edges, keyed_frames_from, keyed_frames_to, 70.0)
        sounding_from = edges[0] if edges else 0
        sounding_to = edges[-1] if edges else 0
        inner_gaps = [g for g in gaps if sounding_from < g[0] and g[1] < sounding_to]
        idle_gaps = [g for g in gaps if idle_frame_span[0] < g[1] and g[0] < idle_frame_span[1]]
        lateness = {}
        if stats.exists():
            for line in stats.read_text().splitlines():
                name, value = line.split()
                lateness[name] = int(value)

    latencies = key_latency.measure(program, args.keys, seed=args.keys)

    rows = []

    def row(what, figure, goal=""):
        rows.append((what, figure, goal))

    row(
        "start-up to the title screen",
        f"median {statistics.median(start_times) * 1000:.1f} ms, "
        f"max {max(start_times) * 1000:.1f} ms ({len(start_times)} launches)",
    )
    quiet_ticks = (quiet_cpu_to[0] - quiet_cpu_from[0]) / quiet_wall * 100
    quiet_exact = (quiet_cpu_to[1] - quiet_cpu_from[1]) / quiet_wall * 100
    row(
        "CPU, generator, no key, not recording",
        f"{quiet_ticks:.2f}% of one core (scheduler: {quiet_exact:.3f}%) over {quiet_wall:.1f} s",
        "< 1%",
    )
    def split(rows):
        return ", ".join(f"{name} {cpu:.3f}% {wakes:.0f}/s" for name, cpu, wakes in rows[0]
                         if cpu > 0)

    row("CPU per thread, generator, no key, not recording",
        f"{quiet_threads[1]:.3f}% of one core ({split(quiet_threads)})")
    if floor_threads is not None:
        row("CPU per thread, the wake-up floor beside it (bench/wake_floor)",
            f"{floor_threads[1]:.3f}% of one core ({split(floor_threads)})")
        row("the program at rest against the wake-up floor",
            f"{quiet_threads[1] / floor_threads[1]:.2f} x", "< 1.3 x")
    busiest = sorted(quiet_wakes.items(), key=lambda item: -item[1])
    row(
        "wake-ups per second, generator, no key, not recording",
        ", ".join(f"{name} {rate:.1f}" for name, rate in busiest if rate >= 0.5),
    )
    idle_ticks = (idle_cpu_to[0] - idle_cpu_from[0]) / idle_wall * 100
    idle_exact = (idle_cpu_to[1] - idle_cpu_from[1]) / idle_wall * 100
    row(
        "CPU, generator, no key, recording",
        f"{idle_ticks:.2f}% of one core (scheduler: {idle_exact:.3f}%) over {idle_wall:.1f} s",
        "< 1%",
    )
    keyed_wall = keyed_to - keyed_from
    keyed_ticks = (keyed_cpu_to[0] - keyed_cpu_from[0]) / keyed_wall * 100
    keyed_exact = (keyed_cpu_to[1] - keyed_cpu_from[1]) / keyed_wall * 100
    row(
        "CPU, generator, a key every pass, recording",
        f"{keyed_ticks:.2f}% of one core (scheduler: {keyed_exact:.3f}%) over {keyed_wall:.1f} s",
        "< 1%",
    )
    idle_passes = idle_wall * PASSES_PER_SECOND * sample_clock_rate / SAMPLE_RATE_HZ
    row(
        "terminal bytes per pass, value unchanged",
        f"{idle_bytes / idle_passes:.2f} ({idle_bytes} bytes in {idle_passes:.0f} passes)",
        "0",
    )
    keyed_bytes = sum(n for _, n in bursts)
    row(
        "terminal bytes per pass, value changed",
        f"{keyed_bytes / max(len(bursts), 1):.1f} ({len(bursts)} passes, {keys} keys)",
    )
    if len(bursts) >= 2:
        wall_rate = (len(bursts) - 1) / (bursts[-1][0] - bursts[0][0])
        row(
            "passes per second, wall clock (key bursts)",
            f"{wall_rate:.3f} ({(wall_rate / PASSES_PER_SECOND - 1) * 100:+.3f}%)",
            f"{PASSES_PER_SECOND:.3f} within 0.5%",
        )
    if len(joins) >= 2:
        tone = (joins[-1] - joins[0]) / (len(joins) - 1)
        sample_rate = rate / tone
        row(
            "passes per second, sample clock (pitch steps)",
            f"{sample_rate:.3f} ({(sample_rate / PASSES_PER_SECOND - 1) * 100:+.3f}%), "
            f"{tone:.1f} frames per tone over {len(joins)} joins",
            f"{TONE_FRAMES:.2f} frames",
        )
    row(
        "passes per second, no key (tone rate x clock rate)",
        f"{PASSES_PER_SECOND * sample_clock_rate / SAMPLE_RATE_HZ:.3f}; own audio clock "
        f"{sample_clock_rate:.1f} frames/s ({(sample_clock_rate / SAMPLE_RATE_HZ - 1) * 100:+.3f}%)"
        f", {len(idle_gaps)} gaps while idle",
        f"{PASSES_PER_SECOND:.3f} within 0.5%",
    )
    row(
        "gaps in the tone (> 2 ms of silence)",
        f"{len(inner_gaps)} from the first tone to Esc",
        "0",
    )
    row(
        "key to pitch: arrival to the first rendered sample of the new pitch",
        key_latency.describe(latencies),
        "<= 135 ms each, median <= 110 ms",
    )
    row("peak memory (VmHWM)", f"{peak_kib} KiB (VmRSS {rss_kib} KiB)")
    if lateness:
        period = lateness["period_ns"]
        row(
            "audio callback lateness",
            f"mean {lateness['late_mean_ns'] / 1000:.0f} us, max {lateness['late_max_ns'] / 1000:.0f}"
            f" us against a {period / 1000:.0f} us period; {lateness['late_over_period']} of "
            f"{lateness['buffers']} buffers later than a period",
        )
    else:
        row("audio callback lateness", "not reported (the program wrote no statistics)")
    row("exit status; notice on standard error", f"{status}; {notice or '(none)'}")

    width = max(len(r[0]) for r in rows)
    print(f"{'measure':<{width}}  figure   [goal]")
    for what, figure, goal in rows:
        print(f"{what:<{width}}  {figure}" + (f"   [{goal}]" if goal else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
