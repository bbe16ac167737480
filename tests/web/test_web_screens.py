"""The browser build in each engine: the same screens as the terminal build, cell for cell,
the generator's value lines, every end and a restart, and the page itself (what it loads, its
isolation, how it looks).

Usage: /usr/bin/python3 test_web_screens.py path/to/build/web [--engine chromium|firefox|webkit]

The screens are the terminal build's data cases (tests/e2e/cases/screen_*) and its generator
table, sent as real key events and read from xterm.js's buffer.
"""

import json
import sys
import unittest

import zt_web
from zt_web import run_pages, setUpModule, tearDownModule  # noqa: F401  (the suite's set-up)
from zt_e2e import MENU, MENU_ROWS, Screen, enter_generator

import test_generator  # the terminal build's table of start values, keys and value lines


HIT_ANY_KEY = "Hit any key to return to system"
TITLE = zt_web.zt_e2e.parse_screen(
    (zt_web.zt_e2e.CASES_DIR / "screen_title" / "screen").read_text())


def value_screen(line):
    return test_generator.value_screen(line)


class TerminalCases(unittest.TestCase):
    def test_the_terminal_builds_screen_cases(self):
        cases = zt_web.zt_e2e.cases_named("screen_")
        self.assertGreater(len(cases), 20, "the terminal cases were not found")
        run_pages(self, [(case.name, lambda page, case=case: zt_web.run_case(page, case))
                         for case in cases])


class Generator(unittest.TestCase):
    def test_value_lines_after_the_step_keys_and_esc(self):
        def scenario(start, steps):
            def run(page):
                enter_generator(page, start)
                for keys, line in steps:
                    page.type(keys)
                    page.wait_for_screen(value_screen(line))
                page.keys("Escape")
                page.wait_for_screen(MENU)
            return run

        run_pages(self, [(name, scenario(start, steps))
                         for name, start, steps in test_generator.STEPS])


class Ends(unittest.TestCase):
    def to_menu(self, page):
        page.wait_for_text("Press any key to enter the programme.")
        page.type("x")
        page.wait_for_screen(MENU)

    def assert_ended_page(self, page, status):
        self.assertEqual(page.wait_for_exit(), status)
        ended = zt_web.poll(lambda: page.text_of("#ended"), zt_web.DEFAULT_TIMEOUT_S,
                            lambda: "the page does not show that the program ended")
        self.assertTrue(ended.strip(), "the ended notice is empty")
        return page.capture()

    def restart_with_a_key(self, page):
        """The ended page's key starts the program again at its title screen."""
        page.keys("Enter")
        zt_web.poll(lambda: page.state() == "running", zt_web.START_TIMEOUT_S,
                    lambda: f"no restart: state {page.state()!r}")
        page.wait_for_screen(TITLE)
        self.assertIsNone(page.text_of("#ended"), "the ended notice stays after the restart")
        self.to_menu(page)

    def end_the_wait(self, page):
        """Keys until one ends the closing key wait; one that falls into its delay is dropped,
        so each key waits a while for the end before the next."""
        for _ in range(20):
            page.type("k")
            try:
                zt_web.poll(lambda: page.state() == "ended", 1.0, lambda: "still waiting")
                return
            except zt_web.zt_e2e.TimeoutFailure:
                continue
        self.fail("no key ended the closing key wait")

    def test_every_end_then_a_restart(self):
        def menu_exit(page):
            self.to_menu(page)
            page.type("4")
            page.keys("Enter")
            screen = self.assert_ended_page(page, 0)
            self.assertEqual(screen.rows[:6], MENU_ROWS + ["? 4"])
            self.assertFalse(screen.contains(HIT_ANY_KEY))
            self.restart_with_a_key(page)
            page.type("4")
            page.keys("Enter")
            self.assert_ended_page(page, 0)

        def what_now_exit(info, heading):
            def run(page):
                self.to_menu(page)
                page.type(info)
                page.keys("Enter")
                page.wait_for_text(heading)
                page.type("2")
                page.keys("Enter")
                screen = self.assert_ended_page(page, 0)
                self.assertTrue(screen.contains("? 2"), screen)
                self.restart_with_a_key(page)
            return run

        def break_at_the_prompt(page):
            self.to_menu(page)
            page.type("12")
            page.wait_for_text("? 12")
            page.keys("C-c")
            waiting = page.wait_for_screen(Screen.of(MENU_ROWS + ["? 12*Break*", HIT_ANY_KEY],
                                                     7, 32))
            self.assertEqual(page.state(), "running")
            self.end_the_wait(page)
            screen = self.assert_ended_page(page, 0)
            self.assertEqual(screen.rows, waiting.rows, "the key was shown or the screen moved")
            self.assertEqual((screen.cursor_row, screen.cursor_col), (8, 1))
            self.restart_with_a_key(page)

        def restart_from_the_page(page):
            self.to_menu(page)
            page.type("4")
            page.keys("Enter")
            self.assert_ended_page(page, 0)
            page.evaluate("window.zephyrtone.restart()")
            zt_web.poll(lambda: page.state() == "running", zt_web.START_TIMEOUT_S,
                        lambda: f"no restart: state {page.state()!r}")
            page.focus()
            self.to_menu(page)

        run_pages(self, [("4 at the menu", menu_exit),
                         ("2 after the about screen", what_now_exit("2", "VERSION HISTORY:")),
                         ("2 after the controls", what_now_exit("3", "ESC = Exit")),
                         ("Ctrl-C at the menu prompt", break_at_the_prompt),
                         ("restart()", restart_from_the_page)])


class ThePage(unittest.TestCase):
    def test_everything_comes_from_the_page_s_own_server(self):
        # Each way loads its own program and nothing of the other's.
        program, other = {"shared-memory": ("zephyrtone", "zephyrtone-one-thread"),
                          "one-thread": ("zephyrtone-one-thread", "zephyrtone")}[zt_web.PATH]

        def run(page):
            server = zt_web.Suite.server
            self.assertEqual(page.evaluate("self.crossOriginIsolated"), not server.plain,
                             "isolated as it was served")
            self.assertEqual(page.evaluate("typeof SharedArrayBuffer === 'function'"),
                             zt_web.PATH == "shared-memory")
            page.wait_for_text("Press any key to enter the programme.")
            page.type("x")
            page.wait_for_screen(MENU)
            # The worklet and the program's workers load by now too.
            zt_web.poll(lambda: page.audio_state() == "running", zt_web.DEFAULT_TIMEOUT_S,
                        lambda: f"the sound does not start: {page.audio_state()!r}")
            requests = page.requests()
            elsewhere = [url for url in requests
                         if not url.startswith(server.url)
                         and not url.startswith(("data:", "blob:"))]
            self.assertEqual(elsewhere, [], "fetched from elsewhere")
            # What the server sent, whichever requests the engine lets a driver see; the other
            # way's files only as the page asked (its service worker keeps every file).
            served = server.served()
            for name in ("xterm.js", "xterm.css", "worklet.js", program + ".js",
                         program + ".wasm"):
                self.assertIn("/" + name, served, f"{name} not loaded: {requests}")
            for name in (other + ".js", other + ".wasm"):
                self.assertFalse(any(url.startswith(server.url + name) for url in requests),
                                 f"{name} loaded too: {requests}")

        run_pages(self, [("requests", run)])

    def test_the_first_key_starts_the_sound(self):
        def run(page):
            page.wait_for_text("Press any key to enter the programme.")
            self.assertIn(page.audio_state(), ("suspended", "none"),
                          "the sound ran before a key")
            page.type("x")
            zt_web.poll(lambda: page.audio_state() == "running", zt_web.DEFAULT_TIMEOUT_S,
                        lambda: f"the first key did not start the sound: {page.audio_state()!r}")
            page.wait_for_screen(MENU)

        run_pages(self, [("first key", run)])

    def test_the_screen_looks_like_the_terminal_and_fits_the_window(self):
        """A screenshot of the about screen, kept under build/web-test-artifacts: the grid
        light grey on black, 80x25 at every window size, scaled to the window."""

        def run(page):
            page.wait_for_text("Press any key to enter the programme.")
            page.type("x")
            page.wait_for_screen(MENU)
            page.type("2")
            page.keys("Enter")
            page.wait_for_text("VERSION HISTORY:")
            self.assertEqual(page.capture().row(6)[0], "\u25a0")
            widths = []
            for width, height in ((640, 400), (1000, 700), (1600, 1000)):
                page.set_viewport(width, height)
                box = zt_web.poll(lambda: self.grid_box(page, width, height),
                                  zt_web.DEFAULT_TIMEOUT_S,
                                  lambda: f"the grid does not fit {width}x{height}: "
                                          f"{page.evaluate(GRID_BOX)}")
                widths.append(box["right"] - box["left"])
                screen = page.capture()
                self.assertTrue(screen.contains("VERSION HISTORY:"), screen)
                path, data = page.screenshot(f"about-{width}x{height}")
                colours = page.evaluate(COLOURS % (json.dumps(data), json.dumps(box)),
                                        timeout_s=60)
                print(f"{path}: grid {box}, colours {colours}", file=sys.stderr)
                self.assertEqual(colours["background"], [0, 0, 0], colours)
                self.assertGreater(colours["grey"], 0, colours)
                self.assertLessEqual(colours["brightest"], 0xAA + 2, colours)
                self.assertGreaterEqual(colours["brightest"], 0xAA - 2, colours)
                self.assertEqual(colours["coloured"], 0, colours)
            self.assertEqual(widths, sorted(widths), "the font does not grow with the window")
            self.assertGreater(widths[-1], 1.5 * widths[0],
                               "the font does not grow with the window")

        run_pages(self, [("about screen", run)])

    @staticmethod
    def grid_box(page, width, height):
        """The grid's box once the window is `width` x `height`, all of the grid is inside it
        and the grid takes most of the window's width or height (the page may keep a strip
        for its own controls); else None."""
        box = page.evaluate(GRID_BOX)
        if (not box or box["columns"] != 80 or box["rows"] != 25 or
                (box["innerWidth"], box["innerHeight"]) != (width, height)):
            return None
        inside = (box["left"] >= 0 and box["top"] >= 0 and box["right"] <= width + 0.5
                  and box["bottom"] <= height + 0.5)
        fills = (box["right"] - box["left"] >= 0.7 * width or
                 box["bottom"] - box["top"] >= 0.7 * height)
        return box if inside and fills else None


GRID_BOX = """(() => {
  const t = window.zephyrtone.term, e = t.element && t.element.querySelector('.xterm-screen');
  if (!e) return null;
  const r = e.getBoundingClientRect();
  return {left: r.left, top: r.top, right: r.right, bottom: r.bottom, columns: t.cols,
          rows: t.rows, innerWidth: window.innerWidth, innerHeight: window.innerHeight};
})()"""

# The screenshot's pixels inside the grid: the commonest colour, the brightest grey, how many
# pixels are near light grey, and how many are not grey at all.
COLOURS = """(async () => {
  const data = %s, box = %s;
  const image = new Image();
  image.src = "data:image/png;base64," + data;
  await image.decode();
  const canvas = document.createElement("canvas");
  canvas.width = image.width; canvas.height = image.height;
  const context = canvas.getContext("2d");
  context.drawImage(image, 0, 0);
  const x0 = Math.ceil(box.left), y0 = Math.ceil(box.top);
  const w = Math.floor(box.right) - x0, h = Math.floor(box.bottom) - y0;
  const pixels = context.getImageData(x0, y0, w, h).data;
  const counts = new Map();
  let brightest = 0, grey = 0, coloured = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    const r = pixels[i], g = pixels[i + 1], b = pixels[i + 2];
    const key = (r << 16) | (g << 8) | b;
    counts.set(key, (counts.get(key) || 0) + 1);
    if (Math.max(Math.abs(r - g), Math.abs(g - b), Math.abs(r - b)) > 6) { coloured++; continue; }
    brightest = Math.max(brightest, r);
    if (Math.abs(r - 0xAA) <= 8) grey++;
  }
  let common = 0, most = -1;
  for (const [key, n] of counts) if (n > most) { most = n; common = key; }
  return {background: [common >> 16, (common >> 8) & 255, common & 255], brightest, grey,
          coloured, pixels: w * h};
})()"""


if __name__ == "__main__":
    zt_web.main()
