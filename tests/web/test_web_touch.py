"""The page on a touch screen, in headless Chromium's touch emulation at 390x844 (a phone in
portrait; DevTools' Emulation and Input.dispatchTouchEvent, Chromium only): the screen's keys
show under the grid, a touch-only walk ends as the same walk on the keyboard does, the first
tap leaves the title and starts the sound (no autoplay flag), the 80 columns fill the width,
and a soft keyboard's text (a composition, a key with keyCode 229) reaches the program.

Usage: /usr/bin/python3 test_web_touch.py path/to/build/web
"""

import unittest

import zt_web  # noqa: I001  (puts the terminal tests' helpers on the path)
from zt_web import Suite, setUpModule, tearDownModule  # noqa: F401  (the suite's set-up)
import page_walks
from zt_e2e import MENU, MENU_ROWS, PROMPT, Screen


PHONE = {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True}




def phone(page):
    page.send("Emulation.setDeviceMetricsOverride", PHONE)
    page.send("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 5})


def touch(page, selector):
    """A finger's tap in the middle of the element."""
    x, y = page_walks.place(page, selector)
    point = [{"x": x, "y": y, "radiusX": 4, "radiusY": 4, "force": 1, "id": 1}]
    page.send("Input.dispatchTouchEvent", {"type": "touchStart", "touchPoints": point})
    page.send("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})


def key(label):
    """The screen's key with this label."""
    return f"#keys button[data-label='{label}']"


# The walk: title, 1 Enter, 440 Enter, +1, Esc, 4 Enter: each step's keys on the keyboard, its
# taps on the touch screen (None: a tap on the grid), and the screen it waits for after.
WALK = [
    ([("type", "x")], [None], MENU),
    ([("type", "1"), ("key", "Enter")], ["1", "Enter"],
     Screen.of([PROMPT], 1, len(PROMPT) + 1, True)),
    ([("type", "440"), ("key", "Enter")], ["4", "4", "0", "Enter"],
     page_walks.value_screen(" 440 Hz    .44 KHz")),
    ([("type", "q")], ["+1"], page_walks.value_screen(" 441 Hz    .441 KHz")),
    ([("key", "Escape")], ["Esc"], MENU),
    ([("type", "4"), ("key", "Enter")], ["4", "Enter"], None),
]


class TouchScreen(unittest.TestCase):
    def test_a_touch_only_walk_ends_as_the_keyboard_walk_does(self):
        page = zt_web.start_page()
        try:
            page.wait_for_text(page_walks.TITLE_TEXT)
            for keys, _, shown in WALK:
                for verb, argument in keys:
                    page.type(argument) if verb == "type" else page.keys(argument)
                if shown is not None:
                    page.wait_for_screen(shown)
            self.assertEqual(page.wait_for_exit(), 0)
            by_keyboard = page.capture()
        finally:
            page.close()
        self.assertEqual(by_keyboard.rows[:6], MENU_ROWS + ["? 4"])

        page = Suite.browser.new_page()
        try:
            phone(page)
            page.load(Suite.server.url)
            zt_web.poll(lambda: page.state() == "running", zt_web.START_TIMEOUT_S,
                        lambda: f"the page does not run: {page.state()!r}")
            page.wait_for_text(page_walks.TITLE_TEXT)
            zt_web.poll(lambda: page.text_of("#keys") is not None, zt_web.DEFAULT_TIMEOUT_S,
                        lambda: "no keys on the touch screen")
            self.assertIn(page.audio_state(), ("suspended", "none"), "sound before a tap")
            # The 80 columns across the width, all in view, and the keys under the grid.
            grid = page.evaluate(GRID)
            self.assertGreaterEqual(grid["left"], 0)
            self.assertLessEqual(grid["right"], PHONE["width"])
            self.assertGreaterEqual(grid["right"] - grid["left"], 0.9 * PHONE["width"], grid)
            self.assertGreaterEqual(grid["keysTop"], grid["bottom"], grid)
            for number, (_, taps, shown) in enumerate(WALK):
                for label in taps:
                    touch(page, "#screen" if label is None else key(label))
                if number == 0:
                    zt_web.poll(lambda: page.audio_state() == "running",
                                zt_web.DEFAULT_TIMEOUT_S,
                                lambda: f"the first tap did not start the sound: "
                                        f"{page.audio_state()!r}")
                if shown is not None:
                    page.wait_for_screen(shown)
            self.assertEqual(page.wait_for_exit(), 0)
            self.assertEqual(page.capture(), by_keyboard)
            self.assertFalse(page.evaluate("document.activeElement.closest('#keys') !== null"),
                             "a tap left the focus on a key")
        finally:
            page.close()

    def test_the_step_and_editing_keys_send_what_the_keys_do(self):
        """Every step key moves the value by its step, and the editor's keys edit as the
        keyboard's do: the same screens."""
        page = Suite.browser.new_page()
        try:
            phone(page)
            page.load(Suite.server.url + "?tap")
            page.wait_for_text(page_walks.TITLE_TEXT)
            for label in (None, "1", "Enter", "5", "0", "0", "0", "\u2190", "\u2190", "Del",
                          "Home", "Ins", "7", "End", "\u232b", "9"):
                touch(page, "#screen" if label is None else key(label))
            # 5000, Left Left Del: 500 (cursor on the last 0); Home Ins 7: 7500; End, Backspace:
            # 750; 9: 7509.
            page.wait_for_screen(Screen.of([PROMPT + "7509"], 1, len(PROMPT) + 5, True))
            touch(page, key("Enter"))
            page.wait_for_screen(page_walks.value_screen(page_walks.value_line(7509)))
            value = 7509
            for label, step in (("+1", 1), ("+10", 10), ("+100", 100), ("+1000", 1000),
                                ("\u22121", -1), ("\u221210", -10), ("\u2212100", -100),
                                ("\u22121000", -1000)):
                touch(page, key(label))
                value += step
                page.wait_for_screen(page_walks.value_screen(page_walks.value_line(value)))
            page_walks.assert_plays(page, value)
            touch(page, key("Esc"))
            page.wait_for_screen(MENU)
        finally:
            page.close()

    def test_a_soft_keyboards_text_reaches_the_program(self):
        page = Suite.browser.new_page()
        try:
            phone(page)
            page.load(Suite.server.url)
            page.wait_for_text(page_walks.TITLE_TEXT)
            touch(page, "#screen")
            page.wait_for_screen(MENU)
            touch(page, "#screen")  # the grid's focus brings up the soft keyboard
            # A composition, as an IME or a phone's predictive keyboard gives it.
            page.send("Input.imeSetComposition", {"text": "1", "selectionStart": 1,
                                                  "selectionEnd": 1})
            page.send("Input.insertText", {"text": "1"})
            page.wait_for_text("? 1")
            # Its Enter is a key of its own.
            page.keys("Enter")
            page.wait_for_screen(Screen.of([PROMPT], 1, len(PROMPT) + 1, True))
            # A phone's keyboard: keyCode 229 on each key, its text in the input event that
            # follows (each its own message here, so the input may come after xterm.js has
            # looked for it); each key once shown, as a finger types.
            for typed in ("4", "44", "440"):
                for kind in ("rawKeyDown", "insertText", "keyUp"):
                    if kind == "insertText":
                        page.send("Input.insertText", {"text": typed[-1]})
                    else:
                        page.send("Input.dispatchKeyEvent",
                                  {"type": kind, "key": "Unidentified",
                                   "windowsVirtualKeyCode": 229})
                page.wait_for_screen(Screen.of([PROMPT + typed], 1,
                                               len(PROMPT) + len(typed) + 1, True))
            page.wait_for_screen(Screen.of([PROMPT + "440"], 1, len(PROMPT) + 4, True))
        finally:
            page.close()


GRID = """(() => {
  const r = document.querySelector('.xterm-screen').getBoundingClientRect();
  const k = document.getElementById('keys').getBoundingClientRect();
  return {left: r.left, right: r.right, top: r.top, bottom: r.bottom, keysTop: k.top};
})()"""


if __name__ == "__main__":
    zt_web.main()
