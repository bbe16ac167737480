#!/usr/bin/python3
"""The page's walk as a sound server hears it, in real browser windows, one desk after another
(reported, not asserted; the exit status says whether every desk held).

A desk is an engine, the way the page runs, a sound server, its rate and its quantum:
- the engine's real window (not headless) on an Xvfb display of its own, through the tests'
  drivers (tests/web/engine_*.py);
- its sound on a server of the e2e tests' fixture: a PulseAudio null sink at the desk's rate, or
  PipeWire (with its PulseAudio service, as a desktop runs it) with the graph's quantum forced
  (`pw-metadata -n settings 0 clock.force-quantum N`);
- recorded from the sink's monitor by `parec --latency-msec=250`, as a desktop's idle sink runs:
  a 10 ms recorder sets the sink's pace for every stream on it and hides bursty pulls.

The walk: the title, a key, 1 Enter, 440 Enter, then the step keys q (+1), w (+10), e (+100),
r (+1000) and d (-100), each pitch held HOLD_S, then Esc. What must hold at every desk:
- no hole (a run of HOLE_FRAMES samples or more at silence) between the first and the last sound;
- every pitch, from its longest run of whole cycles, within 0.05 Hz of the timer's
  1193180 / (1193180 div f);
- no notice of a lost sound device on the page's bar (every notice it showed is kept).

Desks are written ENGINE[-one-thread]@SERVER[:RATE][/QUANTUM]: chromium@pulse:48000,
firefox@pulse:44100, chromium@pipewire/2048, webkit-one-thread@pulse (stock WebKitGTK, no shared
memory). The default is the set that must hold.

Usage: real_windows.py path/to/build/web [--desks D1,D2,...] [--runs 1]
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "web"))

import zt_web  # noqa: E402
import pipewire_server  # noqa: E402  (tests/e2e, on the path through zt_web)
import pulse_server  # noqa: E402
import sound_servers  # noqa: E402
import wav_analysis  # noqa: E402
import x_display  # noqa: E402
from zt_e2e import MENU, enter_generator  # noqa: E402

DESKS = ("chromium@pulse:48000", "firefox@pulse:48000", "webkit@pulse:48000",
         "firefox@pulse:44100", "chromium@pipewire/2048", "firefox@pipewire/2048")
STEPS = [("q", 441), ("w", 451), ("e", 551), ("r", 1551), ("d", 1451)]
HOLD_S = 1.5
SILENCE = 200  # of 32767: well below the tone's plateau, well above rounding noise
HOLE_FRAMES = 32
PITCH_TOLERANCE_HZ = 0.05
LOST = "sound device lost"
# Every notice the bar shows, kept even when it goes again.
KEEP_NOTICES = """(() => {
  const bar = window.zephyrtoneBar;
  window.__told = [];
  if (!bar) return;
  const tell = bar.tell;
  bar.tell = (text, why) => { window.__told.push(text); return tell(text, why); };
})()"""
OUTCOME = """(async () => ({path: zephyrtone.path, told: window.__told || [],
  notice: document.getElementById("notice").hidden ? null
          : document.getElementById("notice").textContent,
  rate: zephyrtone.audioContext() ? zephyrtone.audioContext().sampleRate : null,
  underruns: (await zephyrtone.tapped()).underruns}))()"""


class Desk:
    def __init__(self, text):
        self.text = text
        engine, server = text.split("@")
        self.engine, _, way = engine.partition("-")
        self.path = "one-thread" if way == "one-thread" else "shared-memory"
        if self.engine not in zt_web.ENGINES or way not in ("", "one-thread"):
            raise SystemExit(f"no such desk: {text}")
        server, _, quantum = server.partition("/")
        self.server, _, rate = server.partition(":")
        if self.server not in ("pulse", "pipewire"):
            raise SystemExit(f"no such server in {text}: pulse or pipewire")
        self.rate_hz = int(rate or 48000)
        self.quantum = int(quantum) if quantum else None
        if self.server == "pipewire" and self.rate_hz != 48000:
            raise SystemExit(f"{text}: the test PipeWire's sink runs at 48000 Hz only")


def sound_server(desk, scratch):
    """The desk's server, brought up; (server, its clients' environment, its sink's name)."""
    if desk.server == "pulse":
        server = pulse_server.SoundServer(scratch, desk.rate_hz)
        sound_servers.bring_up(server)
        return server, server.env, "zt"
    server = pipewire_server.PipeWireWithPulse(scratch)
    sound_servers.bring_up(server)
    if desk.quantum is not None:
        forced = server.tool("pw-metadata", "-n", "settings", "0", "clock.force-quantum",
                             str(desk.quantum))
        if forced.returncode != 0:
            server.close()
            raise RuntimeError(f"pw-metadata could not force the quantum: {forced.stderr}")
    return server, server.pulse_env, pipewire_server.SINK


def recording_streams(env):
    return pulse_server.pactl(env, "list", "short", "source-outputs").stdout.strip()


def walk(page):
    """The walk from the title screen to the menu again; the last screen's check is the menu."""
    page.evaluate(KEEP_NOTICES)
    enter_generator(page, "440")
    page.wait_for_text(" 440 Hz")
    hold(page)
    for key, hertz in STEPS:
        page.type(key)
        page.wait_for_text(f" {hertz} Hz")
        hold(page)
    page.keys("Escape")
    page.wait_for_screen(MENU)
    hold(page, 1.0)


def hold(page, seconds=HOLD_S):
    """Lets the pitch play `seconds` (a bench's measuring window, not a test's wait)."""
    time.sleep(seconds)


def holes(samples, first, last):
    """(frame, length) of every run of HOLE_FRAMES or more silent samples in first..last."""
    found, run_start = [], None
    for index in range(first, last + 1):
        if -SILENCE <= samples[index] <= SILENCE:
            if run_start is None:
                run_start = index
        else:
            if run_start is not None and index - run_start >= HOLE_FRAMES:
                found.append((run_start, index - run_start))
            run_start = None
    return found


def pitches(samples, first, last, rate_hz, values):
    """{value: (the timer's pitch, the pitch heard over its longest run of whole cycles, or
    None)}. A cycle counts for the nearest pitch of the walk when it is within half the way to
    the next one (0.5 % at most): a cycle's own length wavers with the resampler's ripple (a
    1551 Hz cycle is 28 frames at 44.1 kHz), the run's whole cycles do not."""
    wanted = [wav_analysis.CLOCK_HZ / wav_analysis.divisor_of(v) for v in values]
    reach = [min(0.005, min(abs(w - o) / w for o in wanted if o != w) / 2) for w in wanted]
    crossings = wav_analysis.rising_crossings(samples, first, last)
    runs = []  # [index, first crossing, last crossing, cycles]
    for start, end in zip(crossings, crossings[1:]):
        hertz = rate_hz / (end - start)
        index = min(range(len(wanted)), key=lambda k: abs(hertz - wanted[k]))
        if abs(hertz - wanted[index]) > reach[index] * wanted[index]:
            continue
        if runs and runs[-1][0] == index and runs[-1][2] == start:
            runs[-1][2] = end
            runs[-1][3] += 1
        else:
            runs.append([index, start, end, 1])
    heard = {}
    for index, value in enumerate(values):
        best = max((r for r in runs if r[0] == index and r[3] >= 10), key=lambda r: r[3],
                   default=None)
        heard[value] = (wanted[index],
                        None if best is None else best[3] * rate_hz / (best[2] - best[1]))
    return heard


def run_desk(desk, folder, scratch):
    """Walks the page at one desk; returns its figures as a dict."""
    zt_web.PATH = desk.path
    display = x_display.XServer()
    if display.display is None:
        raise RuntimeError("Xvfb did not start")
    server, env, sink = sound_server(desk, scratch / "sound")
    wav = scratch / "heard.wav"
    recorder = subprocess.Popen(
        ["parec", "-d", f"{sink}.monitor", "--latency-msec=250", "--file-format=wav",
         f"--rate={desk.rate_hz}", "--channels=1", "--format=s16le", str(wav)],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    browser = web = page = None
    try:
        zt_web.poll(lambda: recording_streams(env), zt_web.START_TIMEOUT_S,
                    lambda: "parec does not record")
        engine_env = {k: env[k] for k in ("HOME", "XDG_RUNTIME_DIR", "PULSE_SERVER") if k in env}
        engine_env["DISPLAY"] = display.display
        options = {"env": engine_env}
        if desk.engine == "webkit":
            options["display"] = display.display
        else:
            options["headless"] = False
        zt_web.Suite.engine = desk.engine
        browser = zt_web.open_browser(desk.engine, **options)
        web = zt_web.WebServer(folder).__enter__()
        page = zt_web.start_page(browser, web, "?tap")
        walk(page)
        outcome = page.evaluate(OUTCOME)
        outcome["version"] = browser.version
    finally:
        if page is not None:
            page.close()
        if browser is not None:
            browser.close()
        if web is not None:
            web.close()
        recorder.send_signal(signal.SIGINT)
        try:
            recorder.wait(timeout=10)
        except subprocess.TimeoutExpired:
            zt_web.end_process(recorder)
        server.close()
        display.close()
    recording = wav_analysis.read_wav(wav)
    samples = recording.samples
    loud = [i for i, s in enumerate(samples) if abs(s) > SILENCE]
    outcome.update(recorded_rate=recording.rate_hz, holes=None, heard=None)
    if loud:
        first, last = loud[0], loud[-1]
        outcome["sound_s"] = (last - first) / recording.rate_hz
        outcome["holes"] = [(at - first, n) for at, n in holes(samples, first, last)]
        outcome["heard"] = pitches(samples, first, last, recording.rate_hz,
                                   [440] + [h for _, h in STEPS])
    return outcome


def verdict(outcome):
    """What failed at the desk, as a list of reasons (none: it held)."""
    reasons = []
    if outcome["holes"] is None:
        return ["nothing heard"]
    if outcome["holes"]:
        reasons.append(f"{len(outcome['holes'])} holes")
    for value, (want, heard) in outcome["heard"].items():
        if heard is None or abs(heard - want) > PITCH_TOLERANCE_HZ:
            reasons.append(f"{value} Hz off")
    if any(LOST in text for text in outcome["told"]):
        reasons.append("a lost device told")
    return reasons


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", type=Path)
    parser.add_argument("--desks", default=",".join(DESKS))
    parser.add_argument("--runs", type=int, default=1)
    arguments = parser.parse_args()
    folder = arguments.folder.resolve()
    if not (folder / "index.html").is_file():
        parser.error(f"no index.html in {folder}: run `make web` first")
    desks = [Desk(text) for text in arguments.desks.split(",")]
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    print(f"# real_windows: commit {commit}, {os.cpu_count()} cores, load average "
          f"{os.getloadavg()[0]:.2f}", flush=True)
    failed = 0
    for run in range(arguments.runs):
        for desk in desks:
            with tempfile.TemporaryDirectory(prefix="zt-real-") as scratch:
                (Path(scratch) / "sound").mkdir()
                try:
                    outcome = run_desk(desk, folder, Path(scratch))
                except Exception as failure:  # a desk that could not run is reported as such
                    print(f"{desk.text} run {run + 1}: did not run: {failure}", flush=True)
                    failed += 1
                    continue
            reasons = verdict(outcome)
            failed += bool(reasons)
            said = "held" if not reasons else "FAILED: " + ", ".join(reasons)
            line = [f"{desk.text} run {run + 1}: {said}",
                    outcome["version"], f"way {outcome['path']}",
                    f"context {outcome['rate']} Hz, sink {outcome['recorded_rate']} Hz",
                    f"worklet underruns {outcome['underruns']}"]
            if outcome["holes"] is not None:
                line.append(f"{outcome['sound_s']:.2f} s of sound, holes >= {HOLE_FRAMES} "
                            f"samples: {len(outcome['holes'])}" + (
                                " (" + ", ".join(f"{n} at {at / outcome['recorded_rate']:.2f} s"
                                                 for at, n in outcome["holes"][:5]) + ")"
                                if outcome["holes"] else ""))
                line.append("pitches " + ", ".join(
                    f"{value}: {'-' if heard is None else f'{heard - want:+.4f}'}"
                    for value, (want, heard) in outcome["heard"].items()) + " Hz off the timer's")
            line.append(f"notices {json.dumps(outcome['told'])}")
            print("; ".join(line), flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
