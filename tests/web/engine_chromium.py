"""The Chromium driver: one headless Chromium over the DevTools protocol (CDP).

The browser is found through ZT_CHROMIUM, Debian's real binary or PATH; its DevTools port is
read from the profile folder's DevToolsActivePort. A page is a tab of its own, attached with a
session of its own; keys go in as Input.dispatchKeyEvent, which Chromium takes as real keys
(a user's gesture for the AudioContext too). The page's workers, and theirs, are attached as
they start so that their requests are seen as well.
"""

import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import zt_web
from zt_web import DEFAULT_TIMEOUT_S, START_TIMEOUT_S, ProtocolError, poll

# Served without the headers for the page's one thread, its service worker bypassed.
PLAIN_FOR_ONE_THREAD = True
MODIFIER_BITS = {"Alt": 1, "Control": 2, "Shift": 8}  # CDP's bit mask
AUTO_ATTACH = {"autoAttach": True, "waitForDebuggerOnStart": True, "flatten": True}


def find_chromium():
    """ZT_CHROMIUM if set; else Debian's real binary (its /usr/bin/chromium is a wrapper
    script), else the first chromium on PATH."""
    return zt_web.find_program("ZT_CHROMIUM", ("/usr/lib/chromium/chromium",),
                               ("chromium", "chromium-browser"), "Chromium")


class Connection(zt_web.Link):
    """The DevTools websocket: events handed to the listeners of their session."""

    def __init__(self, url):
        self.listeners = []  # (session id or None, callable(method, params))
        super().__init__(url)

    @staticmethod
    def is_answer(message):
        return "id" in message

    @staticmethod
    def frame(number, method, params, session=None):
        message = {"id": number, "method": method, "params": params}
        if session is not None:
            message["sessionId"] = session
        return message

    @staticmethod
    def error_of(answer):
        return answer["error"].get("message") if "error" in answer else None

    def on_message(self, message):
        for session, listener in list(self.listeners):
            if session == message.get("sessionId"):
                listener(message["method"], message.get("params", {}))

    def send(self, method, params=None, session=None, timeout_s=DEFAULT_TIMEOUT_S):
        return self.command(method, params, timeout_s, session=session)


class Browser(zt_web.Browser):
    """A headless Chromium with a profile of its own, removed at the end."""

    engine = "chromium"

    def __init__(self, extra_arguments=(), headless=True, env=None):
        """`headless` False: a real window, on the display that `env` or the environment
        names; `env`: more of the browser's environment (a sound server's)."""
        self.page_class = Page
        self.binary = find_chromium()
        self.env = dict(os.environ, **(env or {}))
        self.profile = Path(tempfile.mkdtemp(prefix="zt-web-chromium-"))
        self.arguments = [
            self.binary, *(["--headless=new"] if headless else []), "--remote-debugging-port=0",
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

    def start(self):
        self.log = open(self.profile / "chromium.log", "wb")
        self.process = subprocess.Popen(self.arguments + ["about:blank"], env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        port_file = self.profile / "DevToolsActivePort"

        def ready():
            if self.process.poll() is not None:
                raise RuntimeError(f"Chromium ended with status {self.process.returncode}: "
                                   f"{(self.profile / 'chromium.log').read_text()[-2000:]}")
            lines = port_file.read_text().split("\n") if port_file.exists() else []
            return lines if len(lines) >= 2 and lines[1] else None

        port, path = poll(ready, START_TIMEOUT_S, lambda: "no DevToolsActivePort")[:2]
        self.connection = Connection(f"ws://127.0.0.1:{int(port)}{path}")
        self.version = f"{self.connection.send('Browser.getVersion')['product']} ({self.binary})"

    def pid(self):
        return self.process.pid

    def close(self):
        self.end("Browser.close", 10)
        shutil.rmtree(self.profile, ignore_errors=True)


class Page(zt_web.Page):
    """One tab of the browser, attached with a session of its own."""

    def __init__(self, browser):
        super().__init__(browser)
        self.connection = browser.connection
        target = self.connection.send("Target.createTarget",
                                      {"url": "about:blank", "newWindow": True})
        self.target = target["targetId"]
        self.session = self.connection.send(
            "Target.attachToTarget", {"targetId": self.target, "flatten": True})["sessionId"]
        self.events = queue.Queue()
        self.requested = []  # every URL the page and its workers asked for
        self.console = []  # the page's console messages and exceptions
        self.connection.listeners.append((self.session, self._on_event))
        for domain in ("Page", "Runtime", "Network"):
            self.send(f"{domain}.enable")
        if zt_web.PATH == "one-thread":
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
            self.requested.append(params["request"]["url"])
        elif method == "Runtime.consoleAPICalled":
            self.console.append(" ".join(str(a.get("value", a.get("description", "")))
                                         for a in params.get("args", [])))
        elif method == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            self.console.append("exception: " + str(
                details.get("exception", {}).get("description", details.get("text"))))
        self.events.put((method, params))

    def send(self, method, params=None, timeout_s=DEFAULT_TIMEOUT_S):
        """A DevTools command to this tab (for what only Chromium has: the bench's own)."""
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

    def requests(self):
        return list(self.requested)

    def close(self):
        try:
            self.connection.send("Target.closeTarget", {"targetId": self.target}, timeout_s=5)
        except ProtocolError:
            pass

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

    def press(self, key, code, vk, text, modifiers):
        bits = sum(MODIFIER_BITS[m] for m in modifiers)
        down = {"type": "keyDown" if text else "rawKeyDown", "key": key, "code": code,
                "windowsVirtualKeyCode": vk, "nativeVirtualKeyCode": vk, "modifiers": bits}
        if text:
            down["text"] = text
            down["unmodifiedText"] = text
        self.send("Input.dispatchKeyEvent", down)
        self.send("Input.dispatchKeyEvent", {"type": "keyUp", "key": key, "code": code,
                                             "windowsVirtualKeyCode": vk,
                                             "nativeVirtualKeyCode": vk, "modifiers": bits})

    def screenshot_png(self):
        return self.send("Page.captureScreenshot", {"format": "png"})["data"]

    def set_viewport(self, width, height):
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
