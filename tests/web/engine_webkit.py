"""The WebKit driver: WebKitGTK's MiniBrowser through WebKitWebDriver (W3C WebDriver over plain
HTTP, urllib's), with shared memory switched on as Safari has it on isolated pages.

- WebKitGTK never provides SharedArrayBuffer, isolated or not, unless JSC_useSharedArrayBuffer=1
  is in its environment; the browser sets it (shared=False leaves it out).
- MiniBrowser needs `--automation` in the capability webkitgtk:browserOptions, or POST /session
  hangs, and an X display: the browser starts an Xvfb of its own.
- One WebKitWebDriver drives one session, and a session's commands go one at a time, so each
  page is a WebKitWebDriver and a MiniBrowser of its own: pages run side by side as the other
  engines' tabs do.
- Automation forwards no console (webdriver_classic.py hooks it in the page), and only the
  document's own requests are seen.
- With no sound server the AudioContext stays suspended: the browser gets a PulseAudio null
  sink of its own, as Firefox does.
"""

import json
import os
import shutil
import subprocess
import tempfile
import urllib.error
import urllib.request
from pathlib import Path

import zt_web
from zt_web import DEFAULT_TIMEOUT_S, START_TIMEOUT_S, ProtocolError, poll
import webdriver_classic
import web_sound
import x_display

# Stock WebKitGTK runs the page on one thread even isolated: it is served with the headers.
PLAIN_FOR_ONE_THREAD = False
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
# Large enough for the biggest window a test asks for, with MiniBrowser's toolbar.
SCREEN = "1920x1200x24"

def find_driver():
    return zt_web.find_program("ZT_WEBKIT_DRIVER", (), ("WebKitWebDriver",), "WebKitWebDriver")


def listening_port(pid):
    """The TCP port on which process `pid` listens on 127.0.0.1, else None."""
    sockets = set()
    try:
        for fd in Path(f"/proc/{pid}/fd").iterdir():
            target = os.readlink(fd)
            if target.startswith("socket:["):
                sockets.add(target[8:-1])
    except OSError:
        return None
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        address, state, inode = fields[1], fields[3], fields[9]
        if state == "0A" and inode in sockets and address.startswith("0100007F:"):
            return int(address.split(":")[1], 16)
    return None


class Browser(zt_web.Browser):
    """An X display and a sound server for the pages; each page starts its own driver."""

    engine = "webkit"

    def __init__(self, shared=None, env=None, display=None):
        self.page_class = Page
        self.driver = find_driver()
        self.minibrowser = os.environ.get("ZT_MINIBROWSER", MINIBROWSER)
        # Shared memory as Safari has it, or stock WebKitGTK's none for the page's one thread.
        self.shared = zt_web.PATH == "shared-memory" if shared is None else shared
        self.extra_env = env
        self.display = display
        self.x_server = None
        self.sound = None
        self.env = None

    def start(self):
        env = dict(os.environ)
        if self.display is None:
            self.x_server = x_display.XServer(SCREEN)
            if self.x_server.display is None:
                raise RuntimeError("no X server could be started for WebKitGTK (Xvfb failed)")
            self.display = self.x_server.display
        env["DISPLAY"] = self.display
        self.sound = web_sound.server_for(env, self.extra_env)
        if self.shared:
            env["JSC_useSharedArrayBuffer"] = "1"
        else:
            env.pop("JSC_useSharedArrayBuffer", None)
        self.env = env
        # The version is the session's: a first page tells it, and that the engine starts.
        probe = Page(self)
        probe.close()
        self.version = (f"WebKitGTK {probe.capabilities.get('browserVersion')} "
                        f"({self.minibrowser}, shared memory {'on' if self.shared else 'off'})")

    def pid(self):
        raise NotImplementedError("each WebKit page is a process tree of its own")

    def close(self):
        if self.sound is not None:
            self.sound.close()
            self.sound = None
        if self.x_server is not None:
            self.x_server.close()
            self.x_server = None


class Page(webdriver_classic.ClassicPage):
    """One MiniBrowser window, through a WebKitWebDriver of its own."""

    def __init__(self, browser):
        super().__init__(browser)
        self.scratch = Path(tempfile.mkdtemp(prefix="zt-web-webkit-"))
        self.log = open(self.scratch / "driver.log", "wb")
        self.session = None
        # --port=0: the driver listens where the system says, and its port is read from the
        # kernel's table of its own sockets (a port picked beforehand can be another's by the
        # time the driver binds it, and then its commands go to the other's browser).
        self.driver = subprocess.Popen([browser.driver, "--port=0"], env=browser.env,
                                       stdin=subprocess.DEVNULL, stdout=self.log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        try:
            self.port = poll(self._listening_port, START_TIMEOUT_S,
                             lambda: f"WebKitWebDriver does not listen: {self.log_text()}")
            capabilities = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
                "binary": browser.minibrowser, "args": ["--automation"]}}}}
            started = self._request("POST", "/session", capabilities,
                                    timeout_s=START_TIMEOUT_S)
            self.session, self.capabilities = started["sessionId"], started["capabilities"]
            self._command("POST", "/timeouts", {"script": 600_000, "pageLoad": 600_000})
        except BaseException:
            self.close()
            raise

    def _listening_port(self):
        if self.driver.poll() is not None:
            raise ProtocolError(f"WebKitWebDriver ended with status {self.driver.returncode}: "
                                f"{self.log_text()}")
        return listening_port(self.driver.pid)

    def log_text(self):
        self.log.flush()
        return (self.scratch / "driver.log").read_text(errors="replace")[-2000:]

    def _request(self, method, path, body=None, timeout_s=DEFAULT_TIMEOUT_S):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout_s) as response:
                answer = json.loads(response.read())
        except urllib.error.HTTPError as error:
            try:
                answer = json.loads(error.read())
            except ValueError:
                raise ProtocolError(f"{method} {path}: HTTP {error.code}") from None
            value = answer.get("value", {})
            raise ProtocolError(f"{method} {path}: {value.get('error')}: "
                                f"{value.get('message')}") from None
        except TimeoutError:
            raise ProtocolError(f"{method} {path}: no answer in {timeout_s} s") from None
        return answer.get("value")

    def _command(self, method, path, body=None, timeout_s=DEFAULT_TIMEOUT_S):
        return self._request(method, f"/session/{self.session}{path}", body, timeout_s)

    def close(self):
        try:
            if self.session is not None:
                self.end_session()
                self.session = None
        finally:
            # The driver's group: its MiniBrowser and web processes too, should the session's
            # end not have closed them.
            zt_web.end_process(self.driver, group=True)
            self.log.close()
            shutil.rmtree(self.scratch, ignore_errors=True)

