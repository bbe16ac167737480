"""The Firefox driver: Firefox ESR through Marionette, the remote protocol it carries itself (no
geckodriver): W3C WebDriver's classic commands, each a JSON message on a socket.

- `firefox-esr --marionette --profile DIR -no-remote` with marionette.port 0 listens on a port it
  picks and names it in DIR/MarionetteActivePort. A message is `LENGTH:JSON`; a command is
  [0, id, "WebDriver:Name", params], its answer [1, id, error, result].
- Not WebDriver BiDi, which Firefox speaks too: a BiDi session watches every worker through the
  worker debugger, and then a worker's `new Worker()` hangs now and then for good (measured with
  Firefox 153: a worker making 1 to 6 workers stuck in 9 of 32 loads, 4 pages at a time, and in
  2 of 16 one at a time; with Marionette 0 of 120, and 0 of 964 with no driver at all). The
  page's host makes the program's threads so, at every start.
- One Marionette session drives one window at a time, so each page is a Firefox of its own, side
  by side as the other engines' pages run. Keys go in through WebDriver:PerformActions, which
  Firefox takes as real keys (a user's gesture for the AudioContext too).
- With no sound server Firefox leaves every AudioContext suspended: the browser gets a PulseAudio
  null sink of its own (48 kHz, the e2e tests' server) unless ZT_WEB_PULSE_SERVER names one;
  each Firefox's HOME is the sound server's scratch home, away from the user's.
"""

import json
import os
import shutil
import socket
import subprocess
import tempfile
from pathlib import Path

import zt_web
from zt_web import DEFAULT_TIMEOUT_S, START_TIMEOUT_S, ProtocolError, poll
import webdriver_classic
import web_sound

# Served without the headers for the page's one thread, with service workers switched off.
PLAIN_FOR_ONE_THREAD = True
PREFERENCES = {
    "marionette.port": 0,
    # Nothing from the network on a machine without one, nothing asked at start.
    "browser.shell.checkDefaultBrowser": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "browser.aboutwelcome.enabled": False,
    "app.update.disabledForTesting": True,
    "browser.startup.homepage_override.mstone": "ignore",
}
# The HTTP form of each classic command the pages use, as Marionette names it.
COMMANDS = {
    ("POST", "/url"): "WebDriver:Navigate",
    ("POST", "/execute/async"): "WebDriver:ExecuteAsyncScript",
    ("POST", "/actions"): "WebDriver:PerformActions",
    ("GET", "/screenshot"): "WebDriver:TakeScreenshot",
    ("POST", "/window/rect"): "WebDriver:SetWindowRect",
    ("POST", "/timeouts"): "WebDriver:SetTimeouts",
    ("DELETE", ""): "WebDriver:DeleteSession",
}


def find_firefox():
    return zt_web.find_program("ZT_FIREFOX", (), ("firefox-esr", "firefox"), "Firefox")


class Browser(zt_web.Browser):
    """The pages' sound server and settings; each page starts a Firefox of its own."""

    engine = "firefox"

    def __init__(self, headless=True, env=None):
        self.page_class = Page
        self.binary = find_firefox()
        self.headless = headless
        self.extra_env = env
        self.sound = None
        self.env = None
        self.preferences = dict(PREFERENCES)
        if zt_web.PATH == "one-thread":
            # No service worker to make a plainly served page isolated: it runs on one thread.
            self.preferences["dom.serviceWorkers.enabled"] = False

    def start(self):
        env = dict(os.environ)
        self.sound = web_sound.server_for(env, self.extra_env)
        if self.headless:
            env["MOZ_HEADLESS"] = "1"
        else:
            env.pop("MOZ_HEADLESS", None)
        self.env = env
        # The version is the session's: a first page tells it, and that the engine starts.
        probe = Page(self)
        probe.close()
        self.version = f"Firefox {probe.capabilities.get('browserVersion')} ({self.binary})"

    def pid(self):
        raise NotImplementedError("each Firefox page is a process tree of its own")

    def close(self):
        if self.sound is not None:
            self.sound.close()
            self.sound = None


class Page(webdriver_classic.ClassicPage):
    """One Firefox window, a Firefox of its own, through Marionette."""

    def __init__(self, browser):
        super().__init__(browser)
        self.profile = Path(tempfile.mkdtemp(prefix="zt-web-firefox-"))
        (self.profile / "user.js").write_text("".join(
            f"user_pref({json.dumps(name)}, {json.dumps(value)});\n"
            for name, value in browser.preferences.items()))
        self.log = open(self.profile / "firefox.log", "wb")
        self.ids = iter(range(1, 1 << 62))
        self.socket = None
        arguments = [browser.binary, "--marionette", "--profile", str(self.profile),
                     "-no-remote"]
        if browser.headless:
            arguments.append("--headless")
        self.process = subprocess.Popen(arguments + ["about:blank"], env=browser.env,
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        try:
            port = poll(self._port, START_TIMEOUT_S, lambda: "Firefox does not say its port")
            self.socket = socket.create_connection(("127.0.0.1", port), timeout=START_TIMEOUT_S)
            self.reader = self.socket.makefile("rb")
            self._read()  # Marionette's greeting: its protocol's level
            started = self._send("WebDriver:NewSession", {"capabilities": {}},
                                 timeout_s=START_TIMEOUT_S)
            self.capabilities = started["capabilities"]
            self._command("POST", "/timeouts", {"script": 600_000, "pageLoad": 600_000})
        except BaseException:
            self.close()
            raise

    def _port(self):
        if self.process.poll() is not None:
            raise ProtocolError(f"Firefox ended with status {self.process.returncode}: "
                                f"{self.log_text()}")
        try:
            return int((self.profile / "MarionetteActivePort").read_text())
        except (OSError, ValueError):
            return None

    def log_text(self):
        self.log.flush()
        return (self.profile / "firefox.log").read_text(errors="replace")[-2000:]

    def _read(self):
        length = b""
        while not length.endswith(b":"):
            byte = self.reader.read(1)
            if not byte:
                raise ProtocolError("Firefox closed its Marionette connection")
            length += byte
        return json.loads(self.reader.read(int(length[:-1])))

    def _send(self, name, params, timeout_s=DEFAULT_TIMEOUT_S):
        number = next(self.ids)
        data = json.dumps([0, number, name, params]).encode()
        self.socket.settimeout(timeout_s)
        try:
            self.socket.sendall(str(len(data)).encode() + b":" + data)
            while True:
                answer = self._read()
                if answer[0] == 1 and answer[1] == number:
                    break
        except TimeoutError:
            raise ProtocolError(f"{name}: no answer in {timeout_s} s") from None
        except OSError as failure:
            raise ProtocolError(f"{name}: {failure}") from None
        if answer[2] is not None:
            raise ProtocolError(f"{name}: {answer[2].get('error')}: {answer[2].get('message')}")
        return answer[3]

    def _command(self, method, path, body=None, timeout_s=DEFAULT_TIMEOUT_S):
        result = self._send(COMMANDS[(method, path)], body or {}, timeout_s)
        return result.get("value") if isinstance(result, dict) and "value" in result else result

    def close(self):
        try:
            if self.socket is not None:
                self.end_session()
                self.socket.close()
                self.socket = None
        finally:
            zt_web.end_process(self.process, group=True)
            self.log.close()
            shutil.rmtree(self.profile, ignore_errors=True)

    def screenshot_png(self):
        # The viewport, as the other engines give it, not the whole document.
        return self._command("GET", "/screenshot", {"full": False}, timeout_s=60)
