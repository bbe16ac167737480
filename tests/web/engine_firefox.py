"""The Firefox driver: headless Firefox ESR over WebDriver BiDi, the remote protocol it speaks
itself (no geckodriver).

`firefox-esr --remote-debugging-port=0 --profile DIR -no-remote` listens on a port it picks and
names it in DIR/WebDriverBiDiServer.json; the session is the websocket ws://127.0.0.1:PORT/session
(sent without an Origin header, which Firefox refuses). A page is a window of its own (a
browsing context): a tab behind another is throttled, a window is not. Keys go in through
input.performActions, which Firefox takes as real keys, a user's gesture too.

With no sound server Firefox leaves every AudioContext suspended, so the browser gets a
PulseAudio null sink of its own (48 kHz, the e2e tests' server) unless ZT_WEB_PULSE_SERVER names
one; its HOME is the sound server's scratch home, away from the user's.
"""

import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import zt_web
from zt_web import DEFAULT_TIMEOUT_S, START_TIMEOUT_S, ProtocolError, poll
import web_sound

# Served without the headers for the page's one thread, with service workers switched off.
PLAIN_FOR_ONE_THREAD = True
# input.performActions' key values (the W3C WebDriver table) for the keys that are not one
# character.
KEY_VALUES = {
    "Enter": "\ue007", "Escape": "\ue00c", "Tab": "\ue004", "Backspace": "\ue003",
    "ArrowUp": "\ue013", "ArrowDown": "\ue015", "ArrowLeft": "\ue012", "ArrowRight": "\ue014",
    "Home": "\ue011", "End": "\ue010", "PageUp": "\ue00e", "PageDown": "\ue00f",
    "Insert": "\ue016", "Delete": "\ue017",
    **{f"F{n}": chr(0xE031 + n - 1) for n in range(1, 13)},
    "Shift": "\ue008", "Control": "\ue009", "Alt": "\ue00a",
}
PREFERENCES = {
    # Nothing from the network on a machine without one, nothing asked at start.
    "browser.shell.checkDefaultBrowser": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "browser.aboutwelcome.enabled": False,
}


def find_firefox():
    return zt_web.find_program("ZT_FIREFOX", (), ("firefox-esr", "firefox"), "Firefox")


def key_actions(key, modifiers):
    """W3C key actions for one key with `modifiers` held: downs, then ups in reverse."""
    value = KEY_VALUES.get(key, key)
    held = [KEY_VALUES[m] for m in sorted(modifiers)]
    return ([{"type": "keyDown", "value": v} for v in held + [value]] +
            [{"type": "keyUp", "value": v} for v in reversed(held + [value])])


def from_remote(value):
    """A BiDi remote value as plain Python (what JSON of it would give)."""
    kind = value.get("type")
    if kind in ("undefined", "null"):
        return None
    if kind in ("string", "boolean"):
        return value["value"]
    if kind == "number":
        number = value["value"]
        if isinstance(number, str):  # NaN, -0, Infinity, -Infinity
            return float(number.replace("Infinity", "inf"))
        return number
    if kind == "bigint":
        return int(value["value"])
    if kind in ("array", "set"):
        return [from_remote(item) for item in value.get("value", [])]
    if kind in ("object", "map"):
        return {(key if isinstance(key, str) else str(from_remote(key))): from_remote(item)
                for key, item in value.get("value", [])}
    raise ProtocolError(f"a value of type {kind} does not come back as data")


class Connection(zt_web.Link):
    """The BiDi websocket: events to every listener."""

    def __init__(self, url):
        self.listeners = []  # callable(method, params)
        super().__init__(url)

    @staticmethod
    def is_answer(message):
        return message.get("type") != "event"

    @staticmethod
    def frame(number, method, params):
        return {"id": number, "method": method, "params": params}

    @staticmethod
    def error_of(answer):
        if answer.get("type") == "error":
            return f"{answer.get('error')}: {answer.get('message')}"
        return None

    def on_message(self, message):
        for listener in list(self.listeners):
            listener(message["method"], message.get("params", {}))

    def send(self, method, params=None, timeout_s=DEFAULT_TIMEOUT_S):
        return self.command(method, params, timeout_s)


class Browser(zt_web.Browser):
    """A headless Firefox with a profile of its own, removed at the end."""

    engine = "firefox"

    def __init__(self, headless=True, env=None):
        self.page_class = Page
        self.binary = find_firefox()
        self.headless = headless
        self.extra_env = env
        self.profile = Path(tempfile.mkdtemp(prefix="zt-web-firefox-"))
        preferences = dict(PREFERENCES)
        if zt_web.PATH == "one-thread":
            # No service worker to make a plainly served page isolated: it runs on one thread.
            preferences["dom.serviceWorkers.enabled"] = False
        (self.profile / "user.js").write_text("".join(
            f"user_pref({json.dumps(name)}, {json.dumps(value)});\n"
            for name, value in preferences.items()))
        self.process = None
        self.connection = None
        self.sound = None
        self.pages = {}  # browsing context -> Page

    def start(self):
        env = dict(os.environ)
        self.sound = web_sound.server_for(env, self.extra_env)
        arguments = [self.binary, "--remote-debugging-port=0", "--profile", str(self.profile),
                     "-no-remote"]
        if self.headless:
            arguments.append("--headless")
            env["MOZ_HEADLESS"] = "1"
        self.log = open(self.profile.parent / f"{self.profile.name}.log", "wb")
        self.process = subprocess.Popen(arguments + ["about:blank"], env=env,
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        server_file = self.profile / "WebDriverBiDiServer.json"

        def ready():
            if self.process.poll() is not None:
                raise RuntimeError(f"Firefox ended with status {self.process.returncode}: "
                                   f"{self.log_text()[-2000:]}")
            try:
                return json.loads(server_file.read_text())["ws_port"]
            except (OSError, ValueError, KeyError):
                return None

        port = poll(ready, START_TIMEOUT_S, lambda: "Firefox does not say its BiDi port")
        self.connection = Connection(f"ws://127.0.0.1:{port}/session")
        capabilities = self.connection.send("session.new", {"capabilities": {}},
                                            timeout_s=START_TIMEOUT_S)["capabilities"]
        self.version = f"Firefox {capabilities['browserVersion']} ({self.binary})"
        self.connection.listeners.append(self._on_event)
        self.connection.send("session.subscribe",
                             {"events": ["log.entryAdded", "network.beforeRequestSent"]})

    def _on_event(self, method, params):
        if method == "log.entryAdded":
            page = self.pages.get(params.get("source", {}).get("context"))
            if page is not None:
                text = params.get("text") or ""
                page.console.append(text if params.get("type") == "console"
                                    else f"exception: {text}")
        elif method == "network.beforeRequestSent":
            page = self.pages.get(params.get("context"))
            url = params.get("request", {}).get("url")
            if url is None:
                return
            if page is not None:
                page.requested.append(url)
            else:
                # A worker's request names no browsing context: every open page heard it.
                for each in list(self.pages.values()):
                    each.requested.append(url)

    def log_text(self):
        self.log.flush()
        return (self.profile.parent / f"{self.profile.name}.log").read_text(errors="replace")

    def pid(self):
        return self.process.pid

    def close(self):
        self.end("browser.close", 20)
        (self.profile.parent / f"{self.profile.name}.log").unlink(missing_ok=True)
        if self.sound is not None:
            self.sound.close()
            self.sound = None
        shutil.rmtree(self.profile, ignore_errors=True)


class Page(zt_web.Page):
    """One window of the browser."""

    def __init__(self, browser):
        super().__init__(browser)
        self.connection = browser.connection
        self.console = []
        self.requested = []
        self.context = self.connection.send("browsingContext.create",
                                            {"type": "window"})["context"]
        browser.pages[self.context] = self

    def load(self, url):
        self.connection.send("browsingContext.navigate",
                             {"context": self.context, "url": url, "wait": "complete"},
                             timeout_s=START_TIMEOUT_S)

    def requests(self):
        return list(self.requested)

    def close(self):
        self.browser.pages.pop(self.context, None)
        try:
            self.connection.send("browsingContext.close", {"context": self.context},
                                 timeout_s=10)
        except ProtocolError:
            pass

    def evaluate(self, expression, timeout_s=DEFAULT_TIMEOUT_S):
        result = self.connection.send(
            "script.evaluate",
            {"expression": expression, "target": {"context": self.context},
             "awaitPromise": True, "resultOwnership": "none",
             "serializationOptions": {"maxObjectDepth": 8}}, timeout_s=timeout_s)
        if result.get("type") == "exception":
            details = result.get("exceptionDetails", {})
            raise ProtocolError(f"{expression[:80]!r} threw: {details.get('text', details)}")
        return from_remote(result["result"])

    def press(self, key, code, vk, text, modifiers):
        self.connection.send("input.performActions", {
            "context": self.context,
            "actions": [{"type": "key", "id": "keyboard",
                         "actions": key_actions(key, modifiers)}]})

    def screenshot_png(self):
        return self.connection.send("browsingContext.captureScreenshot",
                                    {"context": self.context})["data"]

    def set_viewport(self, width, height):
        self.connection.send("browsingContext.setViewport",
                             {"context": self.context, "devicePixelRatio": 1,
                              "viewport": {"width": width, "height": height}})
