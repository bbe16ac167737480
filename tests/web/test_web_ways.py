"""Which way the page runs, and what it says where it cannot: the page asks once at its start what
the browser gives. Without WebAssembly or without workers it says so in plain words and starts
nothing; without an AudioWorklet the program runs silently on its own clock and the bar says
why. In every state the page's test face answers (its state, its way, its audio's state), and
no error escapes.

Each case serves a copy of the built page whose index.html takes the missing part away before
any of the page's own scripts run, as a browser without it would be.

Usage: /usr/bin/python3 test_web_ways.py path/to/build/web [--engine chromium|firefox|webkit]
"""

import json
import shutil
import tempfile
import unittest
from pathlib import Path

import zt_web  # noqa: I001  (puts the terminal tests' helpers on the path)
from zt_web import Suite, setUpModule, tearDownModule  # noqa: F401  (the suite's set-up)
from zt_e2e import MENU

TITLE_TEXT = "Press any key to enter the programme."
FACE = """JSON.stringify({
  state: window.zephyrtone.state,
  path: window.zephyrtone.path,
  audio: window.zephyrtone.audioState(),
  notice: document.getElementById("notice").textContent,
  shown: !document.getElementById("notice").hidden,
})"""


def without(copy, names):
    """The page's copy in `copy` with each of `names` gone from the window before it starts."""
    index = Path(copy) / "index.html"
    gone = "".join(f"delete self.{name};" for name in names)
    text = index.read_text()
    head = text.index("<script")
    index.write_text(text[:head] + f"<script>{gone}</script>\n" + text[head:])


class Ways(unittest.TestCase):
    def face(self, page):
        return json.loads(page.evaluate(FACE))

    def test_where_nothing_can_run_the_page_says_so_plainly(self):
        cases = [
            (["WebAssembly"], "This browser cannot run the program: it has no WebAssembly."),
            (["Worker"], "This browser cannot run the program: it has no web workers."),
        ]
        for names, said in cases:
            with self.subTest(missing=names), \
                    tempfile.TemporaryDirectory(prefix="zt-web-ways-") as copy:
                shutil.copytree(Suite.folder, copy, dirs_exist_ok=True)
                without(copy, names)
                with zt_web.WebServer(copy) as server:
                    page = Suite.browser.new_page(server.url)
                    try:
                        face = zt_web.poll(
                            lambda: (lambda f: f if f["state"] == "unavailable" else None)(
                                self.face(page)),
                            zt_web.START_TIMEOUT_S, lambda: f"not unavailable: {page.console}")
                        self.assertEqual(face["notice"], said)
                        self.assertTrue(face["shown"])
                        self.assertEqual(face["path"], "none")
                        self.assertEqual(face["audio"], "none")
                        self.assertFalse([line for line in page.console
                                          if line.startswith("exception")], page.console)
                    finally:
                        page.close()

    def test_without_an_audio_worklet_the_program_runs_silently_and_says_why(self):
        with tempfile.TemporaryDirectory(prefix="zt-web-ways-") as copy:
            shutil.copytree(Suite.folder, copy, dirs_exist_ok=True)
            without(copy, ["AudioWorkletNode"])
            with zt_web.WebServer(copy) as server:
                page = Suite.browser.new_page(server.url)
                try:
                    zt_web.poll(lambda: page.state() == "running", zt_web.START_TIMEOUT_S,
                                lambda: f"the program does not run: {page.console}")
                    page.focus()
                    page.wait_for_text(TITLE_TEXT)
                    page.type("x")
                    page.wait_for_screen(MENU)
                    face = self.face(page)
                    self.assertIn("no Web Audio worklet", face["notice"])
                    self.assertEqual(face["audio"], "none")
                    self.assertEqual(face["path"], zt_web.PATH)
                finally:
                    page.close()


if __name__ == "__main__":
    zt_web.main()
