#!/usr/bin/python3
"""The browser build's figures in headless Chromium, as one table (reported, not asserted):

- key to pitch: from a step key's keydown on the page to the first sample of its new pitch
  that the audio worklet output, both on the AudioContext's clock; keys r and f alternate
  between 440 and 1440 Hz at random moments (the terminal bench's method, on the page's tap);
- load to the title screen: from the navigation's start to the first frame in which the
  terminal's buffer shows the title, served locally by scripts/serve-web.py;
- what the page loads: the bytes every request of one load brought over the wire;
- CPU of every process of the browser while the generator plays 440 Hz with no key, beside a
  reference page (bench/web/reference) that plays a square through a bare AudioWorklet and
  beside an empty page, each in a browser of its own, in the same run.

Usage: bench_web.py path/to/build/web [--seconds 10] [--keys 30] [--loads 5] [--seed 1]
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
from zt_e2e import MENU, PROMPT, Screen  # noqa: E402

TITLE_TEXT = "Press any key to enter the programme."
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# In the page before its own scripts: the first animation frame whose terminal shows the title,
# and the AudioContext time of every keydown (on the window, before the terminal sees it).
CONTEXT = """function context() {
  const z = window.zephyrtone, c = z && z.audioContext;
  return typeof c === "function" ? c() : c;
}"""
WATCH = CONTEXT + """
(() => {
  window.__bench = {title: null, keys: []};
  const look = () => {
    const z = window.zephyrtone;
    if (z && z.term) {
      const b = z.term.buffer.active;
      for (let y = 0; y < z.term.rows; y++) {
        const line = b.getLine(b.baseY + y);
        if (line && line.translateToString(true).includes(%r)) {
          window.__bench.title = performance.now();
          return;
        }
      }
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
  window.addEventListener("keydown", () => {
    const c = context();
    window.__bench.keys.push(c ? c.currentTime : null);
  }, true);
})()""".replace("%r", repr(TITLE_TEXT))
# The tap and the AudioContext's time just before and after it was taken: where no startFrame
# is given, the tap's last frame went out between the two.
TAP_TIMED = CONTEXT + """
(async () => {
  const c = context(), before = c.currentTime;
  const t = await window.zephyrtone.tapped();
  const after = c.currentTime;
  return {before, after, rate: t.rate, frames: atob(t.samples).length / 2,
          startFrame: t.startFrame === undefined ? null : t.startFrame,
          underruns: t.underruns === undefined ? null : t.underruns};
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


def measure_cpu(browser, seconds, settle_s=2.0):
    time.sleep(settle_s)  # a bench's measuring window, not a test's wait
    start_cpu, start = cpu_seconds(browser.pid()), time.monotonic()
    time.sleep(seconds)
    used, wall = cpu_seconds(browser.pid()) - start_cpu, time.monotonic() - start
    return 100.0 * used / wall


def to_generator(page, start="440"):
    page.wait_for_text(TITLE_TEXT)
    page.type("x")
    page.wait_for_screen(MENU)
    page.type("1")
    page.keys("Enter")
    page.wait_for_screen(Screen.of([PROMPT], 1, len(PROMPT) + 1, True))
    page.type(start)
    page.keys("Enter")
    page.wait_for_text(f" {start} Hz")


def bench_loads(browser, server, folder, loads):
    """Milliseconds from navigation to the title for each load, and for the first load each
    file the page and its workers asked for: (times asked, its size as served)."""
    times, files = [], None
    for number in range(loads):
        page = zt_web.Page(browser)
        page.send("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
        # Each load as a first visit: nothing from the browser's cache.
        page.send("Network.setCacheDisabled", {"cacheDisabled": True})
        page.load(server.url)
        at = zt_web.poll(lambda: page.evaluate("window.__bench && window.__bench.title"),
                         zt_web.START_TIMEOUT_S, lambda: "the title never showed")
        times.append(at)
        if number == 0:
            # The workers' own loads finish in the workers, not in the page: the server sends
            # every file as it is on disk, so a file's size is what each request brought.
            files = {}
            for url in page.requests:
                name = url.removeprefix(server.url).split("?")[0] or "index.html"
                path = folder / name
                size = path.stat().st_size if path.is_file() else 0
                asked, _ = files.get(name, (0, size))
                files[name] = (asked + 1, size)
        page.close()
    return times, files


def bench_keys(browser, server, keys, seed):
    """Key-to-pitch latencies in ms; None where the page lacks what the bench reads."""
    page = zt_web.Page(browser)
    page.send("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
    page.load(server.url + "?tap")
    zt_web.poll(lambda: page.state() == "running", zt_web.START_TIMEOUT_S,
                lambda: f"the program does not run: {page.state()!r}")
    page.focus()
    to_generator(page)
    if page.evaluate(CONTEXT + "; !context()"):
        page.close()
        return None, "the page gives no AudioContext"
    randomness = random.Random(seed)
    for number in range(keys):
        time.sleep(randomness.uniform(*key_latency.KEY_GAP_S))  # random key moments
        page.type("r" if number % 2 == 0 else "f")
    time.sleep(0.5)
    rate, samples, _ = page.tapped()
    timed = page.evaluate(TAP_TIMED)
    key_times = page.evaluate("window.__bench.keys")
    page.close()
    if timed["startFrame"] is not None:
        start_frame = timed["startFrame"]
        how = "the tap's start frame"
    else:
        # The tap holds the frames taken from the ring; the quanta played for an empty ring
        # are not in it but were played, before the last frame.
        middle = (timed["before"] + timed["after"]) / 2 * rate
        start_frame = middle - timed["frames"] - (timed["underruns"] or 0)
        how = (f"the tap placed on the context's clock within "
               f"{1000 * (timed['after'] - timed['before']):.1f} ms")
    # The step keys are the last keydowns (the title's key started the sound; "1", Enter and
    # the start value's keys came before them).
    key_times = key_times[-keys:]
    changes = key_latency.pitch_changes(samples)
    latencies = []
    for key_time in key_times:
        after = [c for c in changes if (start_frame + c) / rate > key_time]
        if after:
            latencies.append(1000.0 * ((start_frame + after[0]) / rate - key_time))
    note = f"{how}; underrun frames {timed['underruns']}"
    if len(changes) != keys:
        note += f"; {len(changes)} pitch changes heard for {keys} keys"
    return latencies, note


def bench_cpu(folder, reference, seconds):
    """CPU % of the whole browser: the generator at 440 Hz, the reference square, a blank
    page; each in a fresh browser."""
    results = {}
    with zt_web.WebServer(folder) as server, zt_web.WebServer(reference) as reference_server:
        with zt_web.Browser() as browser:
            page = zt_web.start_page(browser, server)
            to_generator(page)
            results["generator at 440 Hz, no key"] = measure_cpu(browser, seconds)
        with zt_web.Browser() as browser:
            page = browser.new_page(reference_server.url)
            page.type("x")
            zt_web.poll(lambda: page.evaluate("window.reference.state()") == "running",
                        zt_web.DEFAULT_TIMEOUT_S, lambda: "the reference does not play")
            results["reference: square through a bare AudioWorklet"] = measure_cpu(browser,
                                                                                   seconds)
        with zt_web.Browser() as browser:
            browser.new_page("about:blank")
            results["blank page"] = measure_cpu(browser, seconds)
    return results


def describe(values, unit):
    if not values:
        return "no figures"
    ordered = sorted(values)
    return (f"min {ordered[0]:.1f}, median {statistics.median(ordered):.1f}, "
            f"max {ordered[-1]:.1f} {unit} over {len(ordered)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", type=Path)
    parser.add_argument("--seconds", type=float, default=10.0, help="each CPU window")
    parser.add_argument("--keys", type=int, default=30)
    parser.add_argument("--loads", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    arguments = parser.parse_args()
    folder = arguments.folder.resolve()
    if not (folder / "index.html").is_file():
        parser.error(f"no index.html in {folder}: run `make web` first")

    rows = []
    with zt_web.WebServer(folder) as server, zt_web.Browser() as browser:
        times, files = bench_loads(browser, server, folder, arguments.loads)
        rows.append(("load to the title screen (served locally)",
                     describe(times, "ms") + " loads, cache off"))
        distinct = sum(size for _, size in files.values())
        requests = sum(asked for asked, _ in files.values())
        rows.append(("what the page loads", f"{distinct / 1024:.0f} KiB in {len(files)} files "
                     f"({requests} requests)"))
        for name, (asked, size) in sorted(files.items(), key=lambda item: -item[1][1]):
            times_asked = f", asked {asked} times" if asked > 1 else ""
            rows.append((f"  {name}", f"{size / 1024:.1f} KiB{times_asked}"))
        latencies, note = bench_keys(browser, server, arguments.keys, arguments.seed)
        if latencies is None:
            rows.append(("key to pitch", f"not measured: {note}"))
        else:
            rows.append(("key to pitch (keydown to the worklet's first sample of the new pitch)",
                         describe(latencies, "ms") + f" keys; {note}"))
    for name, percent in bench_cpu(folder, HERE / "reference", arguments.seconds).items():
        rows.append((f"CPU of the browser: {name}",
                     f"{percent:.1f} % of one core over {arguments.seconds:.0f} s"))
    chromium = zt_web.find_chromium()
    print(f"# bench-web: {chromium}, {os.cpu_count()} cores, load average "
          f"{os.getloadavg()[0]:.2f}")
    width = max(len(name) for name, _ in rows)
    for name, value in rows:
        print(f"{name:<{width}}  {value}")


if __name__ == "__main__":
    main()
