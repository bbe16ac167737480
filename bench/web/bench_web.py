#!/usr/bin/python3
"""The browser build's figures in headless Chromium, as one table (reported, not asserted):

- key to pitch: from a step key reaching the page (xterm.js's onData, zephyrtone.keyTimes) to
  the first sample of its new pitch, as the program rendered it into the sound ring and as the
  audio worklet played it (the page's ?tap tells both on the AudioContext's clock); keys r and
  f alternate between 440 and 1440 Hz at random moments (the terminal bench's method); with
  the worklet pulled a quantum at a time as the engine calls it, and 8, 16 and 32 quanta at a
  time (?pull=N), the schedules of other engines and servers, each with the lead it needs;
- load to the title screen: from the navigation's start to the first frame in which the
  terminal's buffer shows the title, served locally by scripts/serve-web.py;
- what the page loads: every file the page and its workers ask for in one load, at its size as
  served;
- CPU of every process of the browser while the generator plays 440 Hz with no key, beside a
  reference page (bench/web/reference) that plays a square through a bare AudioWorklet and
  beside an empty page, each in a browser of its own, the three in turn over --rounds, in the
  same run; and by process and thread (/proc/PID/task/*/schedstat): each thread's share of a
  core and how often it was run, so the next regression shows where it is.

Usage: bench_web.py path/to/build/web [--seconds 10] [--keys 30] [--loads 5] [--seed 1] [--plain]
       [--one-thread] [--rounds 2] [--threads 10] [--cpu-only]
"""

import argparse
import os
import random
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "web"))

import zt_web  # noqa: E402
import key_latency  # noqa: E402  (the terminal bench's pitch-change finder, tests/e2e)
from zt_e2e import enter_generator  # noqa: E402

TITLE_TEXT = "Press any key to enter the programme."
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# The page's AudioContext, whether the page gives it as a property or a function.
CONTEXT = """function context() {
  const z = window.zephyrtone, c = z && z.audioContext;
  return typeof c === "function" ? c() : c;
}"""
# In the page before its own scripts: the first animation frame whose terminal shows the title.
WATCH = """(() => {
  window.__bench = {title: null};
  let start = Number(sessionStorage.getItem("__bench_start"));
  if (!start) {
    start = performance.timeOrigin;
    sessionStorage.setItem("__bench_start", String(start));
  }
  const look = () => {
    const z = window.zephyrtone;
    if (z && z.term) {
      const b = z.term.buffer.active;
      for (let y = 0; y < z.term.rows; y++) {
        const line = b.getLine(b.baseY + y);
        if (line && line.translateToString(true).includes(%r)) {
          // From the tab's first navigation: a load that reloads itself counts whole.
          window.__bench.title = performance.timeOrigin + performance.now() - start;
          return;
        }
      }
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
})()""".replace("%r", repr(TITLE_TEXT))
# How far the AudioContext's clock is ahead of the page's: the largest of many readings, since
# currentTime only steps once per rendered chunk and never runs ahead of the frames played.
CONTEXT_OFFSET = CONTEXT + """
(async () => {
  const c = context();
  let best = -Infinity;
  for (let i = 0; i < 200; i++) {
    best = Math.max(best, c.currentTime - performance.now() / 1000);
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
  return best;
})()"""
# The worklet as the engine pulls it, and as the test hook ?pull=N pulls it for the schedules of
# other engines and servers: each lead the ring then keeps shows in the key's way to the speaker.
SCHEDULES = [("a quantum at a time", ""), ("8 quanta at a time (Firefox's bursts)", "&pull=8"),
             ("2048 frames at a time", "&pull=16"), ("4096 frames at a time", "&pull=32")]
TAP_TIMING = """(async () => {
  const t = await window.zephyrtone.tapped();
  return {firstFrame: t.firstFrame === undefined ? null : t.firstFrame,
          ahead: t.ahead === undefined ? null : Array.from(t.ahead),
          underruns: t.underruns === undefined ? null : t.underruns,
          keyTimes: Array.from(window.zephyrtone.keyTimes || [])};
})()"""


def process_tree(root):
    """The process `root` and every process below it."""
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        try:
            for task in Path(f"/proc/{pid}/task").iterdir():
                children = (task / "children").read_text().split()
                todo.extend(int(c) for c in children)
        except OSError:
            continue
    return found


def cpu_seconds(root):
    """User and system CPU of the tree, in seconds, as /proc counts it."""
    total = 0
    for pid in process_tree(root):
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total / CLOCK_TICKS


def process_kind(pid):
    """The Chromium process's --type (renderer, gpu-process, a utility's sub-type), or
    "browser"."""
    try:
        # Chromium's children write their command line back as one string, spaces between.
        arguments = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").split()
    except OSError:
        return "?"
    for argument in arguments:
        if argument.startswith(b"--type="):
            kind = argument[len(b"--type="):].decode()
            if kind == "utility":
                for other in arguments:
                    if other.startswith(b"--utility-sub-type="):
                        return other.decode().split(".")[-1]
            return kind
    return "browser"


def thread_times(root):
    """{(process kind, pid, tid, thread name): (ns on a core, times it ran)} for every thread
    of the tree, from /proc/PID/task/TID/schedstat: nanoseconds, where the ticks of
    /proc/PID/stat are too coarse for a thread that wakes a hundred times a second."""
    found = {}
    for pid in process_tree(root):
        kind = process_kind(pid)
        try:
            tasks = list(Path(f"/proc/{pid}/task").iterdir())
        except OSError:
            continue
        for task in tasks:
            try:
                name = (task / "comm").read_text().strip()
                ran_ns, _, slices = (int(f) for f in (task / "schedstat").read_text().split())
            except (OSError, ValueError):
                continue
            found[(kind, pid, task.name, name)] = (ran_ns, slices)
    return found


def measure_cpu(browser, seconds, settle_s=2.0):
    """CPU % of the whole browser over the window, and {(process kind, thread name): (CPU %,
    wake-ups a second)} summed over the threads of that name."""
    time.sleep(settle_s)  # a bench's measuring window, not a test's wait
    start_cpu, start = cpu_seconds(browser.pid()), time.monotonic()
    threads_before = thread_times(browser.pid())
    time.sleep(seconds)
    threads_after = thread_times(browser.pid())
    used, wall = cpu_seconds(browser.pid()) - start_cpu, time.monotonic() - start
    by_thread = {}
    for key, (ran_ns, slices) in threads_after.items():
        ran_before, slices_before = threads_before.get(key, (0, 0))
        kind, _, _, name = key
        percent, wakes = by_thread.get((kind, name), (0.0, 0.0))
        by_thread[(kind, name)] = (percent + 100.0 * (ran_ns - ran_before) / 1e9 / wall,
                                   wakes + (slices - slices_before) / wall)
    return 100.0 * used / wall, by_thread


def to_generator(page, start="440"):
    enter_generator(page, start)
    page.wait_for_text(f" {start} Hz")


# The query that takes the page one way: "" lets it choose (shared memory where it can), or
# "one-thread" (--one-thread), the way without shared memory, on the same server and headers.
WAY = ""


def with_way(query):
    if not WAY:
        return query
    return (query + "&" if query else "?") + WAY


def bench_loads(browser, server, folder, loads, first_visits=False):
    """Milliseconds from navigation to the title for each load, and for the first load each
    file the page and its workers asked for: (times asked, its size as served). With
    `first_visits` each load comes to an origin with nothing kept (no service worker, no
    cache)."""
    times, files = [], None
    for number in range(loads):
        page = browser.new_page()
        if first_visits:
            page.send("Storage.clearDataForOrigin", {"origin": server.url.rstrip("/"),
                                                     "storageTypes": "all"})
        page.send("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
        # Each load as a first visit: nothing from the browser's cache.
        page.send("Network.setCacheDisabled", {"cacheDisabled": True})
        page.load(server.url + with_way(""))
        at = zt_web.poll(lambda: page.evaluate("window.__bench && window.__bench.title"),
                         zt_web.START_TIMEOUT_S, lambda: "the title never showed")
        times.append(at)
        if number == 0:
            # The workers' own loads finish in the workers, not in the page: the server sends
            # every file as it is on disk, so a file's size is what each request brought.
            files = {}
            for url in page.requests():
                name = url.removeprefix(server.url).split("?")[0] or "index.html"
                path = folder / name
                size = path.stat().st_size if path.is_file() else 0
                asked, _ = files.get(name, (0, size))
                files[name] = (asked + 1, size)
        page.close()
    return times, files


def bench_keys(browser, server, keys, seed, query=""):
    """Per step key, ms from the page receiving it to the first sample of its new pitch: as
    rendered by the program, and as played by the worklet; None where the page lacks what the
    bench reads."""
    page = zt_web.start_page(browser, server, with_way("?tap" + query))
    to_generator(page)
    randomness = random.Random(seed)
    for number in range(keys):
        time.sleep(randomness.uniform(*key_latency.KEY_GAP_S))  # random key moments
        page.type("r" if number % 2 == 0 else "f")
    time.sleep(0.5)
    rate, samples, _ = page.tapped()
    timing = page.evaluate(TAP_TIMING)
    offset = page.evaluate(CONTEXT_OFFSET, timeout_s=30)
    page.close()
    if timing["firstFrame"] is None or timing["ahead"] is None or not timing["keyTimes"]:
        return None, None, "the page's tap gives no firstFrame, ahead or keyTimes"
    # The step keys are the last ones the terminal gave the page.
    key_frames = [(t / 1000 + offset) * rate for t in timing["keyTimes"][-keys:]]
    first, ahead = timing["firstFrame"], timing["ahead"]
    changes = key_latency.pitch_changes(samples)
    rendered, played = [], []
    for key in key_frames:
        after = [c for c in changes if first + c > key]
        if not after:
            continue
        quantum = int(after[0]) >> 7
        played.append(1000.0 * (first + after[0] - key) / rate)
        rendered.append(1000.0 * (first + 128 * quantum - ahead[quantum] - key) / rate)
    note = f"underrun frames {timing['underruns']}"
    if len(changes) != keys:
        note += f"; {len(changes)} pitch changes heard for {keys} keys"
    return rendered, played, note


def bench_cpu(folder, reference, seconds, rounds, plain=False):
    """CPU % of the whole browser and by thread: the generator at 440 Hz, the reference square,
    a blank page; each in a fresh browser, the three in turn, `rounds` times (a busy machine's
    load moves between windows: taking turns spreads it over all three), averaged."""
    totals = {}

    def add(name, measured):
        percent, by_thread = measured
        total, threads = totals.get(name, (0.0, {}))
        for key, (share, wakes) in by_thread.items():
            before = threads.get(key, (0.0, 0.0))
            threads[key] = (before[0] + share / rounds, before[1] + wakes / rounds)
        totals[name] = (total + percent / rounds, threads)

    for _ in range(rounds):
        with zt_web.served(folder, plain=plain) as (server, browser):
            page = zt_web.start_page(browser, server, with_way(""))
            to_generator(page)
            add("generator at 440 Hz, no key", measure_cpu(browser, seconds))
        with zt_web.WebServer(reference) as reference_server:
            with zt_web.open_browser("chromium") as browser:
                page = browser.new_page(reference_server.url)
                page.type("x")
                zt_web.poll(lambda: page.evaluate("window.reference.state()") == "running",
                            zt_web.DEFAULT_TIMEOUT_S, lambda: "the reference does not play")
                add("reference: square through a bare AudioWorklet",
                    measure_cpu(browser, seconds))
        with zt_web.open_browser("chromium") as browser:
            browser.new_page("about:blank")
            add("blank page", measure_cpu(browser, seconds))
    return totals


def describe(values, unit):
    if not values:
        return "no figures"
    ordered = sorted(values)
    return (f"min {ordered[0]:.1f}, median {statistics.median(ordered):.1f}, "
            f"max {ordered[-1]:.1f} {unit} over {len(ordered)}")


def bench_page(rows, folder, arguments, served):
    """The rows of load, size and key to pitch; returns the browser's version."""
    with zt_web.served(folder, plain=arguments.plain) as (server, browser):
        version = browser.version
        times, _ = bench_loads(browser, server, folder, arguments.loads, first_visits=True)
        rows.append((f"load to the title screen, first visit (served locally {served})",
                     describe(times, "ms") + " loads, cache off"))
        times, files = bench_loads(browser, server, folder, arguments.loads)
        rows.append(("load to the title screen, a later visit",
                     describe(times, "ms") + " loads, cache off"))
        distinct = sum(size for _, size in files.values())
        requests = sum(asked for asked, _ in files.values())
        rows.append(("what the page loads", f"{distinct / 1024:.0f} KiB in {len(files)} files "
                     f"({requests} requests)"))
        for name, (asked, size) in sorted(files.items(), key=lambda item: -item[1][1]):
            times_asked = f", asked {asked} times" if asked > 1 else ""
            rows.append((f"  {name}", f"{size / 1024:.1f} KiB{times_asked}"))
        for schedule, query in SCHEDULES:
            rendered, played, note = bench_keys(browser, server, arguments.keys, arguments.seed,
                                                query)
            if rendered is None:
                rows.append((f"key to pitch, {schedule}", f"not measured: {note}"))
                continue
            rows.append((f"key to pitch, {schedule}: to the first rendered sample",
                         describe(rendered, "ms") + f" keys; {note}"))
            rows.append((f"key to pitch, {schedule}: to the worklet's playing it",
                         describe(played, "ms") + " keys"))
    return version


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", type=Path)
    parser.add_argument("--seconds", type=float, default=10.0, help="each CPU window")
    parser.add_argument("--keys", type=int, default=30)
    parser.add_argument("--loads", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=2, help="CPU windows of each page")
    parser.add_argument("--threads", type=int, default=10, help="threads shown for each page")
    parser.add_argument("--cpu-only", action="store_true", help="the CPU figures alone")
    parser.add_argument("--plain", action="store_true",
                        help="serve the page without the isolation headers, as a plain static "
                             "host: it isolates itself through its service worker")
    parser.add_argument("--one-thread", action="store_true",
                        help="the page's way without shared memory (?one-thread), as an engine "
                             "without it runs")
    arguments = parser.parse_args()
    if arguments.one_thread:
        global WAY
        WAY = "one-thread"
        zt_web.PATH = "one-thread"
    folder = arguments.folder.resolve()
    if not (folder / "index.html").is_file():
        parser.error(f"no index.html in {folder}: run `make web` first")

    rows = []
    served = "without isolation headers" if arguments.plain else "with isolation headers"
    if arguments.one_thread:
        served += ", on one thread"
    version = "Chromium"
    if not arguments.cpu_only:
        version = bench_page(rows, folder, arguments, served)
    cpu = bench_cpu(folder, HERE / "reference", arguments.seconds, arguments.rounds,
                    arguments.plain)
    reference = cpu["reference: square through a bare AudioWorklet"][0]
    for name, (percent, _) in cpu.items():
        ratio = f", {percent / reference:.2f} x the reference" if reference > 0 else ""
        rows.append((f"CPU of the browser: {name}",
                     f"{percent:.2f} % of one core over {arguments.rounds} x "
                     f"{arguments.seconds:.0f} s{ratio}"))
    for name, (_, by_thread) in cpu.items():
        rows.append((f"by process and thread: {name}", "% of one core, wake-ups a second"))
        ranked = sorted(by_thread.items(), key=lambda item: -item[1][0])
        for (kind, thread), (percent, wakes) in ranked[:arguments.threads]:
            rows.append((f"  {kind}: {thread}", f"{percent:.3f} %, {wakes:.0f} /s"))
    print(f"# bench-web: {version}, {os.cpu_count()} cores, load average "
          f"{os.getloadavg()[0]:.2f}")
    width = max(len(name) for name, _ in rows)
    for name, value in rows:
        print(f"{name:<{width}}  {value}")


if __name__ == "__main__":
    main()
