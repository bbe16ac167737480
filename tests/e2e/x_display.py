"""Real terminal emulators on a virtual X server: Xvfb started on a free display, the terminal's
window found by its title, keys typed into it with xdotool (XTEST, as a keyboard would), and its
pixels read back with xwd.

Every wait polls with a deadline.
"""

import os
import select
import shlex
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import zt_e2e


class XServer:
    """Xvfb on a display it chose itself (-displayfd: free of every other test's server, even
    ones started at the same moment); `display` is None when it could not start."""

    def __init__(self, screen="1024x768x24"):
        self.display = None
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                         screen, "-nolisten", "tcp"],
                                        pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as numbers:
            ready, _, _ = select.select([numbers], [], [], zt_e2e.DEFAULT_TIMEOUT_S)
            line = numbers.readline().strip() if ready else b""
        if not line.isdigit():
            self.close()
            return
        display = f":{int(line)}"
        # The number comes once the server listens; a client may still be refused a moment.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display}
        try:
            zt_e2e.poll(lambda: subprocess.run(["xdotool", "getdisplaygeometry"], env=env,
                                               capture_output=True).returncode == 0 or
                        self.process.poll() is not None, zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: f"no client could connect to {display}")
        except zt_e2e.TimeoutFailure:
            self.close()
            return
        if self.process.poll() is None:
            self.display = display

    def close(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
        if self.process is not None:
            self.process.wait()


def require_x_tools(test, *tools):
    """Skips without Xvfb; a missing terminal or tool is a broken set-up (scripts/install-deps
    installs them with Xvfb)."""
    if shutil.which("Xvfb") is None:
        test.skipTest("no X server can start: Xvfb is not installed")
    for tool in ("xdotool", "xwd") + tools:
        test.assertIsNotNone(shutil.which(tool), f"{tool} is not installed")


class Image:
    """A window's pixels as xwd gives them: 32 bits a pixel, rows of `stride` bytes."""

    def __init__(self, data):
        fields = struct.unpack(">25I", data[:100])
        header_size, self.width, self.height = fields[0], fields[4], fields[5]
        bits_per_pixel, self.stride, colours = fields[11], fields[12], fields[19]
        if bits_per_pixel != 32:
            raise ValueError(f"{bits_per_pixel} bits a pixel")
        start = header_size + colours * 12
        self.pixels = data[start:start + self.stride * self.height]

    def difference(self, other):
        """The box (left, top, right, bottom) of the pixels that differ, None when none do."""
        if (self.width, self.height) != (other.width, other.height):
            return (0, 0, self.width, self.height)
        rows = [y for y in range(self.height) if self.row(y) != other.row(y)]
        if not rows:
            return None
        columns = [x for y in rows for x in range(self.width)
                   if self.pixel(x, y) != other.pixel(x, y)]
        return (min(columns), rows[0], max(columns) + 1, rows[-1] + 1)

    def row(self, y):
        return self.pixels[y * self.stride:y * self.stride + self.width * 4]

    def pixel(self, x, y):
        at = y * self.stride + x * 4
        return self.pixels[at:at + 3]


class WindowNeverCame(Exception):
    """The terminal ended before its window showed: it could not open the display."""


def open_window(make_window, tries=3):
    """A window from `make_window(display)` on a server of its own. Now and then, on a busy
    machine, a terminal is refused by a fresh server it should reach, and ends: it is tried
    again on a new one. Returns (server, window)."""
    for attempt in range(tries):
        server = XServer()
        if server.display is None:
            raise unittest.SkipTest("no X server could be started (Xvfb failed)")
        try:
            return server, make_window(server.display)
        except WindowNeverCame:
            server.close()
            if attempt == tries - 1:
                raise


class TerminalWindow:
    """A terminal emulator running `script` (shell text) in a window titled `title`."""

    def __init__(self, display, command, title, directory, env=None):
        self.display = display
        self.env = zt_e2e.clean_environment(directory, extra={"DISPLAY": display, **(env or {})})
        errors = Path(directory) / "terminal-errors"
        with open(errors, "wb") as sink:
            self.process = subprocess.Popen(command, env=self.env, cwd=directory,
                                            stdout=subprocess.DEVNULL, stderr=sink)
        self.window = zt_e2e.poll(
            lambda: (self.xdotool("search", "--onlyvisible", "--name",
                                  f"^{title}$").stdout.split() or
                     self.xdotool("search", "--onlyvisible", "--pid",
                                  str(self.process.pid)).stdout.split() or [None])[0] or
            (self.process.poll() is not None and self._gone(errors)),
            zt_e2e.DEFAULT_TIMEOUT_S,
            lambda: f"no window titled {title} on {display} (the terminal's status "
                    f"{self.process.poll()}, its errors {errors.read_bytes()[-300:]!r})")
        self.xdotool("windowfocus", "--sync", self.window)

    def _gone(self, errors):
        raise WindowNeverCame(f"the terminal ended ({self.process.returncode}) without a "
                              f"window: {errors.read_bytes()[-300:]!r}")

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                              timeout=zt_e2e.DEFAULT_TIMEOUT_S)

    def keys(self, *names):
        """Keys pressed on the keyboard, one after the other, into the focused window."""
        for name in names:
            self.xdotool("key", "--clearmodifiers", name)

    def type(self, text):
        self.xdotool("type", "--clearmodifiers", text)

    def screenshot(self):
        data = subprocess.run(["xwd", "-silent", "-id", self.window], env=self.env,
                              capture_output=True, check=True,
                              timeout=zt_e2e.DEFAULT_TIMEOUT_S).stdout
        return Image(data)

    def settled_screenshot(self):
        """A screenshot once the window has been drawn: the same twice 100 ms apart (a blinking
        cursor changes only once or twice a second)."""
        previous = [self.screenshot()]

        def same_again():
            time.sleep(0.1)
            now = self.screenshot()
            same = now.difference(previous[0]) is None
            previous[0] = now
            return now if same else None

        return zt_e2e.poll(same_again, zt_e2e.DEFAULT_TIMEOUT_S, lambda: "the window never settled")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait()


def wrapper_script(directory, program, log):
    """Shell text that runs the program on a pseudo-terminal of `script`'s, every byte it
    writes kept in `log`, the terminal's settings kept before and after it (directory/stty-before
    and stty-after) and then its exit status (directory/status). The settings are read on
    script's terminal, the program's own: the emulator's may still change under it (VTE sets
    IUTF8 on its own once the shell has started)."""
    d = directory
    inner = Path(d) / "inner.sh"
    inner.write_text(f"stty -g > {d}/stty-before\n"
                     f"{shlex.quote(str(program))}\n"
                     f"echo $? > {d}/status.tmp\n"
                     f"stty -g > {d}/stty-after\n"
                     f"mv {d}/status.tmp {d}/status\n")
    return f"script -q -f -e -c {shlex.quote('sh ' + str(inner))} {log}\n"


def scratch_directory(prefix):
    return Path(tempfile.mkdtemp(prefix=prefix))
