#!/usr/bin/python3
"""The page's walk as a sound server hears it, in real browser windows (reported, not asserted):
each engine's window on an Xvfb display of its own, its sound on a PulseAudio null sink of its
own at 48 kHz, recorded from the sink's monitor at 250 ms latency (as a desktop's idle sink runs;
a 10 ms recorder would set the sink's pace and hide bursty pulls).

The walk: the title, 1 Enter, 440 Enter, then the step keys q (+1), w (+10) and d (-100), each
pitch held HOLD_S, then Esc. Per engine:
- holes: runs of 32 samples or more at silence between the first and the last sound;
- each pitch as heard (from its whole cycles) against the timer's 1193180/(1193180 div f);
- the page's way (zephyrtone.path), its notice line, the worklet's own underrun count.

Engines: chromium (served without the isolation headers, its service worker bypassed: the page
runs on one thread), chromium-shared (served with the headers: shared memory), webkit (stock
WebKitGTK's MiniBrowser through WebKitWebDriver, which has no shared memory).

Usage: heard_walk.py path/to/build/web [--engines chromium,webkit] [--runs 1]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "web"))

import zt_web  # noqa: E402
import pulse_server  # noqa: E402  (tests/e2e, on the path through zt_web)
import sound_servers  # noqa: E402
import wav_analysis  # noqa: E402
import x_display  # noqa: E402

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
TITLE_TEXT = "Press any key to enter the programme."
STEPS = [("q", 441), ("w", 451), ("d", 351)]
HOLD_S = 1.5
SILENCE = 200  # of 32767: well below the tone, well above rounding noise
HOLE_FRAMES = 32
RATE_HZ = 48000


class ChromiumWindow:
    """Chromium in a real window (no --headless), driven over the DevTools protocol."""

    def __init__(self, folder, shared):
        self.server = zt_web.WebServer(folder, plain=not shared).__enter__()
        self.browser = zt_web.Browser()
        self.browser.arguments.remove("--headless=new")
        self.browser.start()
        self.page = zt_web.Page(self.browser)
        if not shared:
            self.page.send("Network.setBypassServiceWorker", {"bypass": True})
        self.page.load(self.server.url + "?tap")

    def evaluate(self, expression):
        return self.page.evaluate(expression)

    def type(self, text):
        self.page.type(text)

    def keys(self, *names):
        self.page.keys(*names)

    def close(self):
        self.page.close()
        self.browser.close()
        self.server.close()


class WebKitWindow:
    """Stock WebKitGTK's MiniBrowser through WebKitWebDriver (W3C WebDriver over HTTP)."""

    KEYS = {"Enter": "\ue007", "Escape": "\ue00c"}

    def __init__(self, folder):
        self.server = zt_web.WebServer(folder, plain=False).__enter__()
        self.port = zt_web.free_port() if hasattr(zt_web, "free_port") else free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
        zt_web.poll(self._listening, zt_web.START_TIMEOUT_S, lambda: "no WebKitWebDriver")
        capabilities = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": MINIBROWSER, "args": ["--automation"]}}}}
        self.session = self._request("POST", "/session", capabilities)["sessionId"]
        self._request("POST", f"/session/{self.session}/url", {"url": self.server.url + "?tap"})

    def _listening(self):
        try:
            self._request("GET", "/status", timeout_s=2)
            return True
        except OSError:
            return False

    def _request(self, method, path, body=None, timeout_s=60):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=timeout_s) as response:
            return json.loads(response.read())["value"]

    def evaluate(self, expression):
        script = ("const done = arguments[arguments.length - 1];"
                  "Promise.resolve().then(() => (0, eval)(arguments[0])).then("
                  "(v) => done(v === undefined ? null : v), (e) => done({error: String(e)}));")
        return self._request("POST", f"/session/{self.session}/execute/async",
                             {"script": script, "args": [expression]})

    def _press(self, values):
        actions = []
        for value in values:
            actions += [{"type": "keyDown", "value": value}, {"type": "keyUp", "value": value}]
        self._request("POST", f"/session/{self.session}/actions",
                      {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def type(self, text):
        self._press(list(text))

    def keys(self, *names):
        self._press([self.KEYS[name] for name in names])

    def close(self):
        try:
            self._request("DELETE", f"/session/{self.session}", timeout_s=10)
        except OSError:
            pass
        self.driver.terminate()
        self.driver.wait(timeout=10)
        self.server.close()


def free_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def screen_has(window, text):
    return window.evaluate(
        "(() => { const t = window.zephyrtone && window.zephyrtone.term; if (!t) return false;"
        " const b = t.buffer.active; for (let y = 0; y < t.rows; y++) {"
        " const l = b.getLine(b.baseY + y); if (l && l.translateToString(true).includes("
        + json.dumps(text) + ")) return true; } return false; })()")


def wait_for(window, text):
    zt_web.poll(lambda: screen_has(window, text), zt_web.START_TIMEOUT_S,
                lambda: f"{text!r} never showed")


def walk(window):
    wait_for(window, TITLE_TEXT)
    # Every notice the bar showed, even one gone again by the end.
    window.evaluate("(() => { const bar = window.zephyrtoneBar; window.__told = [];"
                    " if (!bar) return; const tell = bar.tell;"
                    " bar.tell = (text, why) => { window.__told.push(text); tell(text, why); };"
                    "})()")
    window.evaluate("window.zephyrtone.term.focus()")
    window.type("x")
    wait_for(window, "1 = Start")
    window.type("1")
    window.keys("Enter")
    time.sleep(0.5)
    window.type("440")
    window.keys("Enter")
    wait_for(window, " 440 Hz")
    time.sleep(HOLD_S)
    for key, hertz in STEPS:
        window.type(key)
        wait_for(window, f" {hertz} Hz")
        time.sleep(HOLD_S)
    window.keys("Escape")
    wait_for(window, "1 = Start")
    time.sleep(1.0)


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


def pitches(samples, first, last, expected):
    """Each expected pitch as heard: the frequency over the longest stretch whose 50 ms windows
    are all within 1 Hz of it, from that stretch's whole cycles."""
    window = RATE_HZ // 20
    measured = []
    for start in range(first, last - window, window):
        crossings = wav_analysis.rising_crossings(samples, start, start + window)
        if len(crossings) >= 2:
            measured.append((start, (len(crossings) - 1) * RATE_HZ /
                             (crossings[-1] - crossings[0])))
    heard = {}
    for hertz in expected:
        want = wav_analysis.CLOCK_HZ / wav_analysis.divisor_of(hertz)
        best, run = None, []
        for start, value in measured + [(None, None)]:
            # Closer to it than to any other pitch of the walk (440 and 441 are 0.98 Hz apart).
            if value is not None and abs(value - want) < 0.45:
                run.append(start)
                continue
            if len(run) >= 3 and (best is None or len(run) > len(best)):
                best = run
            run = []
        if best is None:
            heard[hertz] = (want, None)
            continue
        # The stretch without its first and last window, which may hold a join.
        crossings = wav_analysis.rising_crossings(samples, best[1], best[-1])
        value = (len(crossings) - 1) * RATE_HZ / (crossings[-1] - crossings[0])
        heard[hertz] = (want, value)
    return heard


def record(sound, path):
    return subprocess.Popen(["parec", "-d", "zt.monitor", "--latency-msec=250",
                             "--file-format=wav", "--rate=48000", "--channels=1",
                             "--format=s16le", str(path)],
                            env=sound.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def run_engine(engine, folder, scratch):
    (scratch / "pulse").mkdir()
    sound = pulse_server.SoundServer(scratch / "pulse")
    sound_servers.bring_up(sound)
    display = x_display.XServer()
    saved = dict(os.environ)
    os.environ.update(sound.env)
    os.environ["DISPLAY"] = display.display
    os.environ.pop("JSC_useSharedArrayBuffer", None)
    wav = scratch / "heard.wav"
    recorder = record(sound, wav)
    time.sleep(1.0)
    window = None
    try:
        window = (WebKitWindow(folder) if engine == "webkit"
                  else ChromiumWindow(folder, shared=engine == "chromium-shared"))
        walk(window)
        state = window.evaluate(
            "({path: zephyrtone.path, notice: document.getElementById('notice').textContent,"
            " told: window.__told || [], audio: zephyrtone.audioState()})")
        tap = window.evaluate("zephyrtone.tapped().then((t) => t.underruns)")
    finally:
        if window is not None:
            window.close()
        recorder.terminate()
        recorder.wait(timeout=10)
        os.environ.clear()
        os.environ.update(saved)
        display.close()
        sound.close()
    samples = wav_analysis.read_wav(wav).samples
    loud = [i for i, s in enumerate(samples) if abs(s) > SILENCE]
    if not loud:
        return state, tap, None, None
    first, last = loud[0], loud[-1]
    found = [(at - first, n) for at, n in holes(samples, first, last)]
    return state, tap, found, pitches(samples, first, last,
                                                            [440] + [h for _, h in STEPS])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", type=Path)
    parser.add_argument("--engines", default="chromium,webkit")
    parser.add_argument("--runs", type=int, default=1)
    arguments = parser.parse_args()
    folder = arguments.folder.resolve()
    print(f"# heard_walk: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f}")
    for run in range(arguments.runs):
        for engine in arguments.engines.split(","):
            with tempfile.TemporaryDirectory(prefix="zt-heard-") as scratch:
                state, underruns, found, heard = run_engine(engine, folder, Path(scratch))
            line = [f"{engine} run {run + 1}: path {state['path']}",
                    f"notice {state['notice']!r}", f"notices told {state['told']!r}",
                    f"worklet underruns {underruns}"]
            if found is None:
                line.append("nothing heard")
            else:
                line.append(f"holes >= {HOLE_FRAMES} samples: {len(found)}" + (
                    " (" + ", ".join(f"{n} at {at / RATE_HZ:.2f} s" for at, n in found[:5])
                    + ")" if found else ""))
                for hertz, (want, value) in heard.items():
                    shown = "not found" if value is None else f"{value:.4f} ({value - want:+.4f})"
                    line.append(f"{hertz}: want {want:.4f} heard {shown}")
            print("; ".join(line), flush=True)


if __name__ == "__main__":
    main()
