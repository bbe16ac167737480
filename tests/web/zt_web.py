"""Drives the browser build in a browser engine: one face, three drivers.

- WebServer: scripts/serve-web.py on 127.0.0.1, a port of its own, the isolation headers (none
  for the page's way without shared memory, as a plain static host).
- open_browser(engine): a Browser of one engine, each behind the same face:
  - chromium (engine_chromium.py): headless Chromium over the DevTools protocol;
  - firefox (engine_firefox.py): headless Firefox ESR over WebDriver BiDi, its own remote
    protocol, on a PulseAudio null sink of its own;
  - webkit (engine_webkit.py): WebKitGTK's MiniBrowser with shared memory switched on, through
    WebKitWebDriver (W3C WebDriver over HTTP), on a virtual X display and a PulseAudio null sink.
- Page (the face): navigate, evaluate JavaScript, press real keys into the focused terminal,
  read the screen from xterm.js's buffer, take a screenshot, set the viewport, read the page's
  console and errors, close; the page's own state through the window.zephyrtone globals.
- Suite: one module set-up for every browser suite and bench (setUpModule, tearDownModule,
  main), the engine chosen by `--engine` on the command line.

Screens are the end-to-end tests' Screen objects, so a browser screen is compared cell for cell
with the terminal build's expected screens (tests/e2e/cases). Every wait polls with a deadline.
"""

import base64
import importlib
import itertools
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import unittest
from array import array
from pathlib import Path

import websocket

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import zt_e2e  # noqa: E402  (the terminal build's screens, cases and polling)
from zt_e2e import Screen, poll  # noqa: E402,F401

SERVER = ROOT / "scripts" / "serve-web.py"
ENGINES = ("chromium", "firefox", "webkit")
# Generous: a browser and the wasm start beside the whole test run on a busy machine.
DEFAULT_TIMEOUT_S = 20.0
START_TIMEOUT_S = 60.0
ARTIFACTS = Path(os.environ.get("ZT_WEB_ARTIFACTS", ROOT / "build" / "web-test-artifacts"))
# The way the page runs in these tests (ZT_WEB_PATH), which it must name in zephyrtone.path:
# "shared-memory", served with the isolation headers, or "one-thread", served without them and
# with the page's service worker out of the way (each driver says how), as a host that sends no
# headers leaves the page where no service worker can make it isolated. A driver whose engine
# has no shared memory even isolated (stock WebKitGTK) is served with the headers all the same
# (its PLAIN_FOR_ONE_THREAD False): that isolated page on one thread is the case to hold there.
PATH = os.environ.get("ZT_WEB_PATH", "shared-memory")


class ProtocolError(RuntimeError):
    pass


def find_program(setting, candidates, names, what):
    """The environment variable `setting` if set; else the first executable of `candidates`
    (full paths), else the first of `names` on PATH."""
    value = os.environ.get(setting)
    if value:
        return value
    for candidate in candidates:
        if os.access(candidate, os.X_OK):
            return candidate
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    raise SystemExit(f"no {what} found: run scripts/install-deps or set {setting}")


def end_process(process, timeout_s=10, group=False):
    """Ends `process` by its PID: SIGTERM, then SIGKILL after `timeout_s`. With `group`, the
    whole process group it leads (started with start_new_session), its children too."""
    if process is None:
        return

    def signal_it(number):
        try:
            if group:
                os.killpg(process.pid, number)
            elif process.poll() is None:
                process.send_signal(number)
        except (ProcessLookupError, PermissionError):
            pass

    if process.poll() is None or group:
        signal_it(signal.SIGTERM)
    try:
        process.wait(timeout=timeout_s)
    except subprocess.TimeoutExpired:
        signal_it(signal.SIGKILL)
        process.wait()


class WebServer:
    """scripts/serve-web.py serving `folder` on a port the system picks; `plain`: without the
    isolation headers, as a plain static host. served() lists the paths it answered, in order
    (its log line per request, read from its standard error)."""

    def __init__(self, folder, plain=None):
        self.folder = Path(folder)
        # Plain by default where the page is to run without shared memory (but for an engine
        # that has none even isolated).
        if plain is None:
            plain = PATH == "one-thread" and importlib.import_module(
                f"engine_{Suite.engine}").PLAIN_FOR_ONE_THREAD
        self.plain = plain
        self.process = None
        self.url = None
        self.paths = []

    def __enter__(self):
        self.process = subprocess.Popen(
            [sys.executable, str(SERVER), "--port", "0", *(["--plain"] if self.plain else []),
             str(self.folder)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline().strip()
        if not line.startswith("http://127.0.0.1:"):
            self.close()
            raise RuntimeError(f"serve-web.py did not give its address: {line!r}")
        self.url = line
        threading.Thread(target=self._read_log, args=(self.process.stderr,), daemon=True).start()
        return self

    def _read_log(self, stream):
        # http.server's line: 127.0.0.1 - - [date] "GET /path?query HTTP/1.1" 200 -
        for line in stream:
            request = line.split('"')[1].split() if line.count('"') >= 2 else []
            if len(request) >= 2:
                self.paths.append(request[1].split("?")[0])

    def served(self):
        return list(self.paths)

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.process is not None:
            end_process(self.process)
            self.process.stdout.close()
            self.process.stderr.close()
            self.process = None


class Link:
    """One websocket to a browser's remote protocol: commands by id, each answered on the
    reader's thread into its own queue; what is not an answer goes to `on_message`. A driver
    says how its protocol frames a command (`frame`) and an error (`error_of`)."""

    def __init__(self, url):
        self.socket = websocket.create_connection(url, timeout=START_TIMEOUT_S,
                                                  suppress_origin=True, enable_multithread=True)
        self.socket.settimeout(None)
        self.ids = itertools.count(1)
        self.waiting = {}
        self.lock = threading.Lock()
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
                        box.put(None)
                    self.waiting.clear()
                return
            with self.lock:
                box = self.waiting.pop(message.get("id"), None) if self.is_answer(message) \
                    else None
            if box is not None:
                box.put(message)
            elif not self.is_answer(message):
                self.on_message(message)

    def command(self, method, params=None, timeout_s=DEFAULT_TIMEOUT_S, **framing):
        if self.closed:
            raise ProtocolError(f"{method}: the browser's connection is closed")
        number = next(self.ids)
        box = queue.Queue()
        with self.lock:
            self.waiting[number] = box
        self.socket.send(json.dumps(self.frame(number, method, params or {}, **framing)))
        try:
            answer = box.get(timeout=timeout_s)
        except queue.Empty:
            with self.lock:
                self.waiting.pop(number, None)
            raise ProtocolError(f"{method}: no answer in {timeout_s} s") from None
        if answer is None:
            raise ProtocolError(f"{method}: the browser's connection closed")
        error = self.error_of(answer)
        if error is not None:
            raise ProtocolError(f"{method}: {error}")
        return answer.get("result", {})

    def close(self):
        try:
            self.socket.close()
        except Exception:
            pass


# Keys by the names the terminal cases use (tmux's): (key, code, windows key code, text), the
# key and code as KeyboardEvent gives them.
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
MODIFIERS = {"M": "Alt", "C": "Control", "S": "Shift"}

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


class Browser:
    """What every driver's browser gives: `engine`, `version`, new_page(url), pid() of the
    process whose tree is the browser, close(). A context manager."""

    engine = None
    version = None

    def __enter__(self):
        if not getattr(self, "started", False):
            self.start()
            self.started = True
        return self

    def __exit__(self, *exc):
        self.close()

    def end(self, closing, timeout_s):
        """For a browser that is one process speaking over `self.connection`: its own command
        `closing` ends it, else its process group is killed after `timeout_s`."""
        if getattr(self, "connection", None) is not None:
            try:
                self.connection.send(closing, timeout_s=5)
            except ProtocolError:
                pass
            self.connection.close()
            self.connection = None
        if getattr(self, "process", None) is not None:
            try:
                self.process.wait(timeout=timeout_s)
            except subprocess.TimeoutExpired:
                end_process(self.process, group=True)
            self.process = None
            self.log.close()

    def new_page(self, url=None):
        page = self.page_class(self)
        if url is not None:
            page.load(url)
        return page


class Page(zt_e2e.ScreenWaits):
    """One window of a browser. A driver gives load(url), evaluate(expression), press(key,
    code, vk, text, modifiers), screenshot_png(), set_viewport(width, height), requests(),
    console (the page's console lines and errors, newest last) and close(); the rest is the
    same for every engine."""

    def __init__(self, browser):
        self.browser = browser
        self.engine = browser.engine

    # The page's JavaScript

    def state(self):
        return self.evaluate("window.zephyrtone ? window.zephyrtone.state : null")

    def exit_status(self):
        """The program's exit status once the page says it ended, else None."""
        return self.evaluate("window.zephyrtone && window.zephyrtone.state === 'ended' ? "
                             "window.zephyrtone.exitStatus : null")

    def wait_for_exit(self, timeout_s=DEFAULT_TIMEOUT_S):
        poll(lambda: self.state() == "ended", timeout_s,
             lambda: f"the program did not end; screen:\n{self.capture()}")
        return self.exit_status()

    def audio_state(self):
        return self.evaluate("window.zephyrtone.audioState()")

    # Keys

    def _character(self, character, modifiers=()):
        modifiers = set(modifiers)
        if character.isascii() and character.isalpha():
            upper = character.upper()
            code, vk = f"Key{upper}", ord(upper)
            if character.isupper():
                modifiers.add("Shift")
        elif character.isdigit():
            code, vk = f"Digit{character}", ord(character)
        elif character == " ":
            code, vk = "Space", 32
        else:
            # Punctuation and letters beyond ASCII: the character alone, as a keyboard layout
            # that has it on a key of its own gives it.
            code, vk = "", 0
        text = "" if modifiers & {"Control", "Alt"} else character
        self.press(character, code, vk, text, modifiers)

    def type(self, text):
        """Types each character of `text` as a key of its own."""
        for character in text:
            self._character(character)

    def keys(self, *names):
        """Presses keys by the terminal cases' names: Enter, Escape, Up, F1, C-c, M-q, ..."""
        for name in names:
            modifiers = set()
            while len(name) > 2 and name[1] == "-" and name[0] in MODIFIERS:
                modifiers.add(MODIFIERS[name[0]])
                name = name[2:]
            if name in NAMED_KEYS:
                key, code, vk, text = NAMED_KEYS[name]
                self.press(key, code, vk, "" if modifiers else text, modifiers)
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
        """Saves a PNG of the page's viewport under the artifacts folder, in a folder of the
        engine's, and returns (its path, the PNG as base64)."""
        data = self.screenshot_png()
        folder = ARTIFACTS / self.engine
        folder.mkdir(parents=True, exist_ok=True)
        path = folder / f"{name}.png"
        path.write_bytes(base64.b64decode(data))
        return path, data

    # Sound

    def tap_length(self):
        """How many frames the worklet's tap holds (without carrying them out of the page)."""
        return self.evaluate(
            "window.zephyrtone.tapped().then((t) => typeof t.samples !== 'string' ?"
            " t.samples.length : Math.floor(t.samples.replace(/=+$/, '').length * 3 / 8))")

    def tapped(self, timeout_s=DEFAULT_TIMEOUT_S):
        """(rate, samples as an int16 array, underrun frames or None) from the worklet's tap."""
        got = self.evaluate(TAP_SCRIPT, timeout_s=timeout_s)
        samples = array("h")
        samples.frombytes(base64.b64decode(got["samples"]))
        if sys.byteorder != "little":
            samples.byteswap()
        return got["rate"], samples, got["underruns"]


def open_browser(engine, **options):
    """A started Browser of `engine` (one of ENGINES)."""
    if engine not in ENGINES:
        raise SystemExit(f"no engine {engine!r}: one of {', '.join(ENGINES)}")
    return importlib.import_module(f"engine_{engine}").Browser(**options).__enter__()


def start_page(browser=None, server=None, query=""):
    """A new page on the served page, waiting until the program runs and the terminal has
    the keyboard's focus; the suite's browser and server unless others are given."""
    browser = browser or Suite.browser
    server = server or Suite.server
    page = browser.new_page(server.url + query)
    try:
        poll(lambda: page.state() == "running", START_TIMEOUT_S,
             lambda: f"the page's program does not run (state {page.state()!r}); "
                     f"console: {page.console[-10:]}")
        taken = page.evaluate("window.zephyrtone.path")
        if taken != PATH:
            raise AssertionError(f"the page runs {taken!r}, want {PATH!r}")
        page.focus()
    except BaseException:
        page.close()
        raise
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


def run_pages(test, scenarios, query=""):
    """Runs each (name, function(page)) in a page of its own, a few at a time; one subTest
    each, so that every scenario reports, with the page's last console lines."""

    def job(scenario):
        def run():
            page = start_page(query=query)
            try:
                scenario(page)
            except AssertionError as failure:
                console = "\n".join(page.console[-15:])
                raise AssertionError(f"{failure}\n--- page console:\n{console}") from None
            finally:
                page.close()
        return run

    failures = zt_e2e.run_in_parallel([job(s) for _, s in scenarios])
    for (name, _), failure in zip(scenarios, failures):
        with test.subTest(scenario=name):
            if failure is not None:
                raise failure


# One module set-up for every browser suite and bench.

class Suite:
    """The served page and the browser that a test module shares: `folder`, `engine`,
    `server`, `browser`."""

    folder = None
    engine = "chromium"
    server = None
    browser = None

    @classmethod
    def open(cls, folder=None, engine=None, plain=None):
        cls.folder = Path(folder or cls.folder)
        cls.engine = engine or cls.engine
        cls.server = WebServer(cls.folder, plain).__enter__()
        try:
            cls.browser = open_browser(cls.engine)
        except BaseException:
            cls.close()
            raise
        print(f"# {cls.engine}: {cls.browser.version}; the page's way: {PATH}", file=sys.stderr)
        return cls.server, cls.browser

    @classmethod
    def close(cls):
        if cls.browser is not None:
            cls.browser.close()
            cls.browser = None
        if cls.server is not None:
            cls.server.close()
            cls.server = None


def setUpModule():
    Suite.open()


def tearDownModule():
    Suite.close()


class served:
    """`with served(folder, engine) as (server, browser)`: the page served and one browser of
    the engine, both ended at the end (the bench's form of the module set-up)."""

    def __init__(self, folder, engine="chromium", plain=None):
        self.folder, self.engine, self.plain = folder, engine, plain

    def __enter__(self):
        return Suite.open(self.folder, self.engine, self.plain)

    def __exit__(self, *exc):
        Suite.close()


def engine_from(arguments):
    """Takes `--engine NAME` (or `--engine=NAME`) out of `arguments`; chromium without it."""
    for index, argument in enumerate(arguments):
        if argument == "--engine" and index + 1 < len(arguments):
            engine = arguments[index + 1]
            del arguments[index:index + 2]
            break
        if argument.startswith("--engine="):
            engine = argument.split("=", 1)[1]
            del arguments[index]
            break
    else:
        return "chromium"
    if engine not in ENGINES:
        raise SystemExit(f"no engine {engine!r}: one of {', '.join(ENGINES)}")
    return engine


def folder_from(arguments):
    """The built page's folder, taken out of `arguments` (the first one)."""
    if len(arguments) < 2 or arguments[1].startswith("-"):
        raise SystemExit(f"usage: {arguments[0]} path/to/build/web [--engine "
                         f"{'|'.join(ENGINES)}] [unittest options]")
    folder = Path(arguments.pop(1)).resolve()
    if not (folder / "index.html").is_file():
        raise SystemExit(f"no index.html in {folder}: run `make web` first")
    return folder


class EngineResult(unittest.TextTestResult):
    """Every failure and error begins with the engine's name."""

    def _named(self, err):
        kind, value, trace = err
        if value is not None and not getattr(value, "_engine_named", False):
            first = value.args[0] if value.args else ""
            value.args = (f"[{Suite.engine}] {first}",) + tuple(value.args[1:])
            value._engine_named = True
        return kind, value, trace

    def addFailure(self, test, err):
        super().addFailure(test, self._named(err))

    def addError(self, test, err):
        super().addError(test, self._named(err))

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, None if err is None else self._named(err))


def main():
    """A browser suite's entry: `test_x.py path/to/build/web [--engine NAME] [unittest
    options]`."""
    Suite.engine = engine_from(sys.argv)
    Suite.folder = folder_from(sys.argv)
    runner = unittest.TextTestRunner(resultclass=EngineResult, verbosity=1)
    unittest.main(module="__main__", testRunner=runner)
