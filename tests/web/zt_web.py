"""Drives the browser build in headless Chromium over the DevTools protocol.

- WebServer: scripts/serve-web.py on 127.0.0.1, a port of its own, the isolation headers (none
  for the page's way without shared memory, as a plain static host).
- Browser: one headless Chromium process, found on PATH or through ZT_CHROMIUM; its DevTools
  port is read from the profile folder's DevToolsActivePort.
- Page: one tab. Keys go in as real key events (Input.dispatchKeyEvent) into the focused
  terminal; the screen comes out of xterm.js's buffer; the page's own state through the
  window.zephyrtone globals.

Screens are the end-to-end tests' Screen objects, so a browser screen is compared cell for cell
with the terminal build's expected screens (tests/e2e/cases). Every wait polls with a deadline.
"""

import base64
import itertools
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from array import array
from pathlib import Path

import websocket

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import zt_e2e  # noqa: E402  (the terminal build's screens, cases and polling)
from zt_e2e import Screen, poll  # noqa: E402,F401

SERVER = ROOT / "scripts" / "serve-web.py"
# Generous: Chromium and the wasm start beside the whole test run on a busy machine.
DEFAULT_TIMEOUT_S = 20.0
START_TIMEOUT_S = 60.0
ARTIFACTS = Path(os.environ.get("ZT_WEB_ARTIFACTS", ROOT / "build" / "web-test-artifacts"))
# The way the page runs in these tests (ZT_WEB_PATH), which it must name in zephyrtone.path:
# "shared-memory", served with the isolation headers, or "one-thread", served without them and
# with the page's service worker bypassed, as a host that sends no headers leaves the page where
# no service worker can make it isolated.
PATH = os.environ.get("ZT_WEB_PATH", "shared-memory")


def folder_from_argv():
    """The built page's folder: the one argument that ctest passes."""
    if len(sys.argv) < 2:
        raise SystemExit(f"usage: {sys.argv[0]} path/to/build/web [unittest options]")
    folder = Path(sys.argv.pop(1)).resolve()
    if not (folder / "index.html").is_file():
        raise SystemExit(f"no index.html in {folder}: run `make web` first")
    return folder


def find_chromium():
    """ZT_CHROMIUM if set; else Debian's real binary (its /usr/bin/chromium is a wrapper
    script), else the first chromium on PATH."""
    setting = os.environ.get("ZT_CHROMIUM")
    if setting:
        return setting
    for candidate in ("/usr/lib/chromium/chromium",):
        if os.access(candidate, os.X_OK):
            return candidate
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    raise SystemExit("no Chromium found: install Debian's chromium or set ZT_CHROMIUM")


class WebServer:
    """scripts/serve-web.py serving `folder` on a port the system picks; `plain`: without the
    isolation headers, as a plain static host."""

    def __init__(self, folder, plain=None):
        self.folder = Path(folder)
        # Plain by default where the page is to run without shared memory.
        self.plain = PATH == "one-thread" if plain is None else plain
        self.process = None
        self.url = None

    def __enter__(self):
        self.process = subprocess.Popen(
            [sys.executable, str(SERVER), "--port", "0", "--quiet",
             *(["--plain"] if self.plain else []), str(self.folder)],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline().strip()
        if not line.startswith("http://127.0.0.1:"):
            self.close()
            raise RuntimeError(f"serve-web.py did not give its address: {line!r}")
        self.url = line
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process.stdout.close()
            self.process = None


class ProtocolError(RuntimeError):
    pass


class Connection:
    """One DevTools websocket: commands by id, events handed to per-session queues."""

    def __init__(self, url):
        self.socket = websocket.create_connection(url, timeout=START_TIMEOUT_S,
                                                  suppress_origin=True, enable_multithread=True)
        self.socket.settimeout(None)
        self.ids = itertools.count(1)
        self.waiting = {}
        self.lock = threading.Lock()
        self.listeners = []  # (session id or None, callable(method, params))
        self.closed = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                message = json.loads(self.socket.recv())
            except Exception:  # the browser went away: wake every waiting command
                self.closed = True
                with self.lock:
                    for box in self.waiting.values():
                        box.put({"error": {"message": "connection closed"}})
                    self.waiting.clear()
                return
            if "id" in message:
                with self.lock:
                    box = self.waiting.pop(message["id"], None)
                if box is not None:
                    box.put(message)
            else:
                for session, listener in list(self.listeners):
                    if session == message.get("sessionId"):
                        listener(message["method"], message.get("params", {}))

    def send(self, method, params=None, session=None, timeout_s=DEFAULT_TIMEOUT_S):
        if self.closed:
            raise ProtocolError(f"{method}: the browser's connection is closed")
        number = next(self.ids)
        box = queue.Queue()
        with self.lock:
            self.waiting[number] = box
        message = {"id": number, "method": method, "params": params or {}}
        if session is not None:
            message["sessionId"] = session
        self.socket.send(json.dumps(message))
        try:
            answer = box.get(timeout=timeout_s)
        except queue.Empty:
            with self.lock:
                self.waiting.pop(number, None)
            raise ProtocolError(f"{method}: no answer in {timeout_s} s") from None
        if "error" in answer:
            raise ProtocolError(f"{method}: {answer['error'].get('message')}")
        return answer.get("result", {})

    def close(self):
        try:
            self.socket.close()
        except Exception:
            pass


class Browser:
    """A headless Chromium with a profile of its own, removed at the end."""

    def __init__(self, extra_arguments=()):
        self.profile = Path(tempfile.mkdtemp(prefix="zt-web-chromium-"))
        self.arguments = [
            find_chromium(), "--headless=new", "--remote-debugging-port=0",
            f"--user-data-dir={self.profile}", "--disable-gpu",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--no-first-run", "--no-default-browser-check",
            # A tab in a headless browser is never in the background; keep its timers whole.
            "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
            "--window-size=1000,700", *extra_arguments]
        if os.geteuid() == 0:
            # Chromium's sandbox refuses to run as root; the pages are our own, on loopback.
            self.arguments.append("--no-sandbox")
        self.process = None
        self.connection = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        self.log = open(self.profile / "chromium.log", "wb")
        self.process = subprocess.Popen(self.arguments + ["about:blank"], stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        port_file = self.profile / "DevToolsActivePort"

        def ready():
            if self.process.poll() is not None:
                raise RuntimeError(f"Chromium ended with status {self.process.returncode}: "
                                   f"{(self.profile / 'chromium.log').read_text()[-2000:]}")
            lines = port_file.read_text().split("\n") if port_file.exists() else []
            return lines if len(lines) >= 2 and lines[1] else None

        port, path = poll(ready, START_TIMEOUT_S, lambda: "no DevToolsActivePort")[:2]
        self.connection = Connection(f"ws://127.0.0.1:{int(port)}{path}")

    def pid(self):
        return self.process.pid

    def new_page(self, url=None):
        page = Page(self)
        if url is not None:
            page.load(url)
        return page

    def close(self):
        if self.connection is not None:
            try:
                self.connection.send("Browser.close", timeout_s=5)
            except ProtocolError:
                pass
            self.connection.close()
            self.connection = None
        if self.process is not None:
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait()
            self.process = None
            self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)


# Keys by the names the terminal cases use (tmux's): (key, code, windows key code, text).
NAMED_KEYS = {
    "Enter": ("Enter", "Enter", 13, "\r"),
    "Escape": ("Escape", "Escape", 27, ""),
    "Tab": ("Tab", "Tab", 9, ""),
    "BSpace": ("Backspace", "Backspace", 8, ""),
    "Up": ("ArrowUp", "ArrowUp", 38, ""),
    "Down": ("ArrowDown", "ArrowDown", 40, ""),
    "Left": ("ArrowLeft", "ArrowLeft", 37, ""),
    "Right": ("ArrowRight", "ArrowRight", 39, ""),
    "Home": ("Home", "Home", 36, ""),
    "End": ("End", "End", 35, ""),
    "PPage": ("PageUp", "PageUp", 33, ""),
    "NPage": ("PageDown", "PageDown", 34, ""),
    "IC": ("Insert", "Insert", 45, ""),
    "DC": ("Delete", "Delete", 46, ""),
    "Space": (" ", "Space", 32, " "),
    **{f"F{n}": (f"F{n}", f"F{n}", 111 + n, "") for n in range(1, 13)},
}
MODIFIERS = {"M": 1, "C": 2, "S": 8}  # Alt, Ctrl, Shift as CDP's bit mask

AUTO_ATTACH = {"autoAttach": True, "waitForDebuggerOnStart": True, "flatten": True}

SCREEN_SCRIPT = """(() => {
  const z = window.zephyrtone;
  if (!z || !z.term) return null;
  const t = z.term, b = t.buffer.active, rows = [];
  for (let y = 0; y < t.rows; y++) {
    const line = b.getLine(b.baseY + y);
    rows.push(line ? line.translateToString(true) : "");
  }
  const core = t._core && t._core.coreService;
  return {rows, x: b.cursorX, y: b.cursorY, columns: t.cols, lines: t.rows,
          hidden: core ? core.isCursorHidden : null};
})()"""

TAP_SCRIPT = """(async () => {
  const got = await window.zephyrtone.tapped();
  let samples = got.samples;
  if (typeof samples !== "string") {
    const ints = new Int16Array(samples.length);
    for (let i = 0; i < samples.length; i++) {
      const x = Math.max(-1, Math.min(1, samples[i]));
      ints[i] = Math.round(x * 32767);
    }
    const bytes = new Uint8Array(ints.buffer);
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    samples = btoa(text);
  }
  return {rate: got.rate, samples, underruns: got.underruns === undefined ? null : got.underruns};
})()"""


class Page(zt_e2e.ScreenWaits):
    """One tab of the browser, attached with a session of its own."""

    def __init__(self, browser):
        self.browser = browser
        self.connection = browser.connection
        target = self.connection.send("Target.createTarget",
                                      {"url": "about:blank", "newWindow": True})
        self.target = target["targetId"]
        self.session = self.connection.send(
            "Target.attachToTarget", {"targetId": self.target, "flatten": True})["sessionId"]
        self.events = queue.Queue()
        self.requests = []  # every URL the page asked for
        self.console = []  # the page's console messages and exceptions
        self.connection.listeners.append((self.session, self._on_event))
        for domain in ("Page", "Runtime", "Network"):
            self.send(f"{domain}.enable")
        if PATH == "one-thread":
            self.send("Network.setBypassServiceWorker", {"bypass": True})
        # The page's workers (and theirs) load the program: attach to each as it starts, held
        # until its requests are watched too.
        self.send("Target.setAutoAttach", AUTO_ATTACH)

    def _on_event(self, method, params):
        if method == "Target.attachedToTarget":
            child = params["sessionId"]
            self.connection.listeners.append((child, self._on_event))
            # Not on the reader's thread, which must stay free to bring the answers.
            kind = params.get("targetInfo", {}).get("type")
            threading.Thread(target=self._watch_worker, args=(child, kind), daemon=True).start()
        elif method == "Network.requestWillBeSent":
            self.requests.append(params["request"]["url"])
        elif method == "Runtime.consoleAPICalled":
            self.console.append(" ".join(str(a.get("value", a.get("description", "")))
                                         for a in params.get("args", [])))
        elif method == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            self.console.append("exception: " + str(
                details.get("exception", {}).get("description", details.get("text"))))
        self.events.put((method, params))

    def send(self, method, params=None, timeout_s=DEFAULT_TIMEOUT_S):
        return self.connection.send(method, params, session=self.session, timeout_s=timeout_s)

    def _watch_worker(self, child, kind):
        steps = [("Network.enable", {}), ("Target.setAutoAttach", AUTO_ATTACH),
                 ("Runtime.runIfWaitingForDebugger", {})]
        if kind == "service_worker":
            # A service worker held at its start never answers Network.enable; and its fetches
            # are the page's own requests again, seen from the other side: only let it run.
            steps = steps[-1:]
        for method, params in steps:
            try:
                self.connection.send(method, params, session=child)
            except ProtocolError:
                continue  # a kind of target without that domain; it is let run all the same

    def load(self, url):
        self.send("Page.navigate", {"url": url})
        poll(lambda: self.evaluate("document.readyState") == "complete", START_TIMEOUT_S,
             lambda: f"{url} did not load")

    def close(self):
        try:
            self.connection.send("Target.closeTarget", {"targetId": self.target}, timeout_s=5)
        except ProtocolError:
            pass

    # The page's JavaScript

    # What DevTools answers for an evaluation that a navigation cut short.
    NAVIGATED = ("Inspected target navigated or closed", "Cannot find default execution context",
                 "Execution context was destroyed")

    def evaluate(self, expression, timeout_s=DEFAULT_TIMEOUT_S):
        # A page that reloads itself (its service worker's one reload, which a bypassed worker
        # brings at every load the test makes) ends an evaluation under way: it is asked again
        # of the new document.
        deadline = time.monotonic() + timeout_s
        while True:
            try:
                result = self.send("Runtime.evaluate",
                                   {"expression": expression, "returnByValue": True,
                                    "awaitPromise": True}, timeout_s=timeout_s)
                break
            except ProtocolError as failure:
                if not any(text in str(failure) for text in self.NAVIGATED) or \
                        time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            raise ProtocolError(f"{expression[:80]!r} threw: "
                                f"{details.get('exception', {}).get('description', details)}")
        return result["result"].get("value")

    def state(self):
        return self.evaluate("window.zephyrtone ? window.zephyrtone.state : null")

    def exit_status(self):
        """The program's exit status once the page says it ended, else None."""
        ended = self.evaluate("window.zephyrtone && window.zephyrtone.state === 'ended' ? "
                              "window.zephyrtone.exitStatus : null")
        return ended

    def wait_for_exit(self, timeout_s=DEFAULT_TIMEOUT_S):
        poll(lambda: self.state() == "ended", timeout_s,
             lambda: f"the program did not end; screen:\n{self.capture()}")
        return self.exit_status()

    def audio_state(self):
        return self.evaluate("window.zephyrtone.audioState()")

    # Keys

    def _dispatch(self, key, code, vk, text, modifiers=0):
        down = {"type": "keyDown" if text else "rawKeyDown", "key": key, "code": code,
                "windowsVirtualKeyCode": vk, "nativeVirtualKeyCode": vk, "modifiers": modifiers}
        if text:
            down["text"] = text
            down["unmodifiedText"] = text
        self.send("Input.dispatchKeyEvent", down)
        self.send("Input.dispatchKeyEvent", {"type": "keyUp", "key": key, "code": code,
                                             "windowsVirtualKeyCode": vk,
                                             "nativeVirtualKeyCode": vk,
                                             "modifiers": modifiers})

    def _character(self, character, modifiers=0):
        if character.isascii() and character.isalpha():
            upper = character.upper()
            code, vk = f"Key{upper}", ord(upper)
            if character.isupper():
                modifiers |= MODIFIERS["S"]
        elif character.isdigit():
            code, vk = f"Digit{character}", ord(character)
        elif character == " ":
            code, vk = "Space", 32
        else:
            # Punctuation and letters beyond ASCII: the character alone, as a keyboard layout
            # that has it on a key of its own gives it.
            code, vk = "", 0
        text = "" if modifiers & (MODIFIERS["C"] | MODIFIERS["M"]) else character
        self._dispatch(character, code, vk, text, modifiers)

    def type(self, text):
        """Types each character of `text` as a key of its own."""
        for character in text:
            self._character(character)

    def keys(self, *names):
        """Presses keys by the terminal cases' names: Enter, Escape, Up, F1, C-c, M-q, ..."""
        for name in names:
            modifiers = 0
            while len(name) > 2 and name[1] == "-" and name[0] in MODIFIERS:
                modifiers |= MODIFIERS[name[0]]
                name = name[2:]
            if name in NAMED_KEYS:
                key, code, vk, text = NAMED_KEYS[name]
                self._dispatch(key, code, vk, "" if modifiers else text, modifiers)
            elif len(name) == 1:
                self._character(name, modifiers)
            else:
                raise ValueError(f"no key named {name!r}")

    def focus(self):
        self.evaluate("window.zephyrtone.term.focus()")

    # The screen

    def capture(self):
        shown = self.evaluate(SCREEN_SCRIPT)
        if shown is None:
            return None
        if (shown["columns"], shown["lines"]) != (zt_e2e.COLUMNS, zt_e2e.ROWS):
            raise AssertionError(f"the terminal is {shown['columns']}x{shown['lines']}")
        if shown["hidden"] is None:
            raise AssertionError("xterm.js no longer says whether its cursor is hidden")
        return Screen([row.rstrip(" ") for row in shown["rows"]], shown["y"] + 1,
                      shown["x"] + 1, not shown["hidden"])

    def text_of(self, selector):
        return self.evaluate(f"(() => {{ const e = document.querySelector({json.dumps(selector)});"
                             " return e && !e.hidden && e.offsetParent !== null ?"
                             " e.textContent : null; })()")

    def screenshot(self, name):
        """Saves a PNG of the page under the artifacts folder and returns its path."""
        data = self.send("Page.captureScreenshot", {"format": "png"})["data"]
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / f"{name}.png"
        path.write_bytes(base64.b64decode(data))
        return path, data

    # Sound

    def tapped(self, timeout_s=DEFAULT_TIMEOUT_S):
        """(rate, samples as an int16 array, underrun frames or None) from the worklet's tap."""
        got = self.evaluate(TAP_SCRIPT, timeout_s=timeout_s)
        samples = array("h")
        samples.frombytes(base64.b64decode(got["samples"]))
        if sys.byteorder != "little":
            samples.byteswap()
        return got["rate"], samples, got["underruns"]


def start_page(browser, server, query=""):
    """A new tab on the served page, waiting until the program runs and the terminal has
    the keyboard's focus."""
    page = browser.new_page(server.url + query)
    poll(lambda: page.state() == "running", START_TIMEOUT_S,
         lambda: f"the page's program does not run (state {page.state()!r}); "
                 f"console: {page.console[-10:]}")
    taken = page.evaluate("window.zephyrtone.path")
    if taken != PATH:
        raise AssertionError(f"the page runs {taken!r}, want {PATH!r}")
    page.focus()
    return page


def run_case(page, case):
    """A terminal build's screen case, step by step, in the page; raises AssertionError naming
    the case and the step."""
    for number, (verb, argument) in enumerate(case.steps, 1):
        try:
            if verb == "type":
                page.type(argument)
            elif verb == "key":
                page.keys(*argument.split())
            elif verb == "hex":
                # Bytes a terminal sends for one typed character: the character itself here.
                page.type(bytes.fromhex(argument).decode("utf-8"))
            elif verb == "wait":
                page.wait_for_text(argument)
            elif verb == "expect":
                page.wait_for_screen(zt_e2e.parse_screen((case.folder / argument).read_text()))
        except AssertionError as failure:
            raise AssertionError(f"{case.name}, step {number} ({verb} {argument}): "
                                 f"{failure}") from None
    if case.status is not None:
        try:
            status = page.wait_for_exit()
        except AssertionError as failure:
            raise AssertionError(f"{case.name}: {failure}") from None
        if status != case.status:
            raise AssertionError(f"{case.name}: exit status {status}, want {case.status}")
    if case.screen is not None:
        try:
            page.wait_for_screen(case.screen)
        except AssertionError as failure:
            raise AssertionError(f"{case.name}, final screen: {failure}") from None
