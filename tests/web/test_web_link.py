"""A link to a tone: the page opened at #VALUE (or #f=VALUE) goes into the generator at that
value with its first key or tap, as typing any key, 1 Enter, VALUE and Enter does (the prompt's
clamp and its refusal included), plays it, and the bar copies the value now as such a link.

Usage: /usr/bin/python3 test_web_link.py path/to/build/web
"""

import unittest

import zt_web  # noqa: I001  (puts the terminal tests' helpers on the path)
from zt_web import Suite, setUpModule, tearDownModule  # noqa: F401  (the suite's set-up)
import page_walks
from zt_e2e import PROMPT, Screen





def run_pages(test, scenarios):
    failures = zt_web.zt_e2e.run_in_parallel([s for _, s in scenarios])
    for (name, _), failure in zip(scenarios, failures):
        with test.subTest(scenario=name):
            if failure is not None:
                raise failure


def on_page(fragment, walk):
    def run():
        page = zt_web.start_page(query="?tap" + fragment)
        try:
            page.wait_for_text(page_walks.TITLE_TEXT)
            walk(page)
        except AssertionError as failure:
            raise AssertionError(f"{fragment}: {failure}\n--- console: {page.console[-10:]}")
        finally:
            page.close()
    return run


def tap(page, selector="#screen"):
    page_walks.click(page, selector)


class ToneLinks(unittest.TestCase):
    def test_one_key_or_tap_goes_into_the_generator_at_the_value(self):
        def plays(line, hertz, first=lambda page: page.type("x")):
            def walk(page):
                first(page)
                page.wait_for_screen(page_walks.value_screen(line))
                page_walks.assert_plays(page, hertz)
                # The key stood for the link's keys only: the next one is the generator's.
                page.type("q")
                page.wait_for_screen(page_walks.value_screen(
                    page_walks.value_line(min(hertz + 1, 32767))))
            return walk

        def refused(page):
            page.keys("Enter")
            page.wait_for_screen(Screen.of([PROMPT + "abc", "", "Redo from start", PROMPT], 4,
                                           len(PROMPT) + 1, True))
            page.type("440")
            page.keys("Enter")
            page.wait_for_screen(page_walks.value_screen(" 440 Hz    .44 KHz"))

        run_pages(self, [
            ("#440", on_page("#440", plays(" 440 Hz    .44 KHz", 440))),
            ("#f=440", on_page("#f=440", plays(" 440 Hz    .44 KHz", 440))),
            ("#5", on_page("#5", plays(" 37 Hz    .037 KHz", 37))),
            ("#1000.9", on_page("#1000.9", plays(" 1000 Hz    1 KHz", 1000))),
            # " 1 2": the prompt leaves out the spaces in a number, and 12 is clamped to 37.
            ("#%201%202", on_page("#%201%202", plays(" 37 Hz    .037 KHz", 37))),
            ("#abc", on_page("#abc", refused)),
            ("#440, a tap", on_page("#440", plays(" 440 Hz    .44 KHz", 440, first=tap))),
        ])

    def test_the_bar_copies_the_value_now_as_a_link(self):
        def walk(page):
            page.send("Browser.grantPermissions",
                      {"permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
            page.type("x")
            page.wait_for_screen(page_walks.value_screen(" 440 Hz    .44 KHz"))
            page.type("q")
            page.wait_for_screen(page_walks.value_screen(" 441 Hz    .441 KHz"))
            tap(page, "#tone-link")
            link = zt_web.poll(lambda: page.evaluate("window.zephyrtone.copiedLink || null"),
                               zt_web.DEFAULT_TIMEOUT_S, lambda: "no link copied")
            self.assertEqual(link, Suite.server.url + "?tap#441")
            self.assertEqual(page.evaluate("location.href"), link)
            copied = zt_web.poll(lambda: page.evaluate("navigator.clipboard.readText()"),
                                 zt_web.DEFAULT_TIMEOUT_S, lambda: "nothing on the clipboard")
            self.assertEqual(copied, link)
            self.assertIn(link, page.text_of("#notice"))
            # The keys are the grid's still.
            page.type("q")
            page.wait_for_screen(page_walks.value_screen(" 442 Hz    .442 KHz"))
            # The link opens the page at 441.
            again = zt_web.start_page(query=link.removeprefix(Suite.server.url))
            try:
                again.wait_for_text(page_walks.TITLE_TEXT)
                again.type("x")
                again.wait_for_screen(page_walks.value_screen(" 441 Hz    .441 KHz"))
            finally:
                again.close()

        run_pages(self, [("copy", on_page("#440", walk))])


if __name__ == "__main__":
    zt_web.main()
