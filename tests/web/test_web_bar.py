"""The bar under the grid tells the truth: a lost sound's notice goes when the sound plays
again (a later loss is told again), a new run starts with an empty bar, the download link gives
the keys back to the grid, a reload during a recording asks first, and what was recorded up to
a closing is offered at the next visit.

Usage: /usr/bin/python3 test_web_bar.py path/to/build/web
"""

import base64
import struct
import unittest
from array import array

import zt_web  # noqa: I001  (puts the terminal tests' helpers on the path)
from zt_web import setUpModule, tearDownModule  # noqa: F401  (the suite's set-up)
import wav_analysis
import page_walks
from zt_e2e import MENU, PROMPT, Screen

CONTEXT = ("(() => { const c = window.zephyrtone.audioContext; "
           "return typeof c === 'function' ? c() : c; })()")


def notice(page):
    return page.text_of("#notice")


def suspend(page):
    page.evaluate(CONTEXT + ".suspend()")
    zt_web.poll(lambda: page.audio_state() == "suspended", zt_web.DEFAULT_TIMEOUT_S,
                lambda: f"not suspended: {page.audio_state()!r}")


def wait_notice(page, present, why):
    return zt_web.poll(lambda: (notice(page) is not None) == present and (notice(page) or True),
                       zt_web.DEFAULT_TIMEOUT_S,
                       lambda: f"{why}: the bar says {notice(page)!r}")


class Notices(unittest.TestCase):
    def test_a_notice_goes_when_the_sound_is_back_and_a_new_run_starts_empty(self):
        page = zt_web.start_page(query="?tap")
        try:
            page_walks.to_generator(page, "440", " 440 Hz    .44 KHz")
            page_walks.assert_plays(page, 440)
            self.assertIsNone(notice(page))
            suspend(page)
            told = wait_notice(page, True, "the lost sound is not told")
            page.evaluate(CONTEXT + ".resume()")
            wait_notice(page, False, f"the notice {told!r} stays with the sound back")
            page_walks.assert_plays(page, 440)
            # Lost again in the same run: told again, and gone again after a key brings it back.
            suspend(page)
            wait_notice(page, True, "a second loss is not told")
            page.type("q")
            page.wait_for_screen(page_walks.value_screen(" 441 Hz    .441 KHz"))
            wait_notice(page, False, "the notice stays after a key brought the sound back")
            page_walks.assert_plays(page, 441)
            # The sound gone for good (its context closed, which no key reopens): the notice
            # stays to the end, and the next run starts with an empty bar, whatever it tells
            # later itself.
            page.evaluate(CONTEXT + ".close()")
            told = wait_notice(page, True, "the closed sound is not told")
            page.keys("Escape")
            page.wait_for_screen(MENU)
            page.type("4")
            page.keys("Enter")
            self.assertEqual(page.wait_for_exit(), 0)
            self.assertEqual(notice(page), told, "the notice went with the sound still gone")
            page.evaluate(WATCH_BAR)
            page.keys("Enter")
            zt_web.poll(lambda: page.state() == "running", zt_web.START_TIMEOUT_S,
                        lambda: f"no restart: {page.state()!r}")
            page.wait_for_text(page_walks.TITLE_TEXT)
            seen = page.evaluate("window.__bar")
            self.assertTrue(seen and seen[0] is None,
                            f"the new run starts with the old run's notice: {seen}")
        finally:
            page.close()


# What the bar's notice shows from now on, each change in order (null: nothing).
WATCH_BAR = """(() => {
  const box = document.getElementById("notice");
  window.__bar = [];
  new MutationObserver(() => window.__bar.push(box.hidden ? null : box.textContent))
      .observe(box, {attributes: true, childList: true, characterData: true, subtree: true});
})()"""


def click(page, selector):
    """A real mouse click in the middle of the element, which must be in view."""
    page_walks.click(page, selector)


def grid_has_focus(page):
    return page.evaluate("document.activeElement === window.zephyrtone.term.textarea")


def dialogs(page):
    return [params for method, params in list(page.events.queue)
            if method == "Page.javascriptDialogOpening"]


class Recording(unittest.TestCase):
    def test_the_download_link_gives_the_keys_back(self):
        page = zt_web.start_page(query="?record")
        try:
            zt_web.Suite.browser.connection.send("Browser.setDownloadBehavior",
                                                 {"behavior": "deny"})
            page.wait_for_text(page_walks.TITLE_TEXT)
            page.type("x")
            page.wait_for_screen(MENU)
            for _ in range(2):
                click(page, "#download")
                zt_web.poll(lambda: grid_has_focus(page), zt_web.DEFAULT_TIMEOUT_S,
                            lambda: "the keys stay on the link: "
                                    f"{page.evaluate('document.activeElement.outerHTML')}")
            page.type("1")
            page.keys("Enter")
            page.wait_for_screen(Screen.of([PROMPT], 1, len(PROMPT) + 1, True))
            # Once it ended, the link is the whole recording's; it gives the keys back too.
            page.type("440")
            page.keys("Enter")
            page.wait_for_screen(page_walks.value_screen(" 440 Hz    .44 KHz"))
            page.keys("Escape")
            page.wait_for_screen(MENU)
            page.type("4")
            page.keys("Enter")
            self.assertEqual(page.wait_for_exit(), 0)
            click(page, "#download")
            zt_web.poll(lambda: grid_has_focus(page), zt_web.DEFAULT_TIMEOUT_S,
                        lambda: "the keys stay on the link after the end")
            page.keys("Enter")
            zt_web.poll(lambda: page.state() == "running", zt_web.START_TIMEOUT_S,
                        lambda: f"Enter did not restart: {page.state()!r}")
        finally:
            page.close()

    def test_a_reload_asks_first_while_recording_and_the_next_visit_offers_it(self):
        # Only what this test records: the other cases' recordings kept in the same origin
        # go first.
        blank = zt_web.Suite.browser.new_page()
        origin = zt_web.Suite.server.url.rstrip("/")
        blank.send("Storage.clearDataForOrigin", {"origin": origin, "storageTypes": "indexeddb"})
        blank.close()
        page = zt_web.start_page(query="?record&tap")
        try:
            page_walks.to_generator(page, "440", " 440 Hz    .44 KHz")
            page_walks.assert_plays(page, 440)
            page.send("Page.reload")
            asked = zt_web.poll(lambda: dialogs(page), zt_web.DEFAULT_TIMEOUT_S,
                                lambda: "the reload did not ask")
            self.assertEqual(asked[0]["type"], "beforeunload")
            page.send("Page.handleJavaScriptDialog", {"accept": False})
            # Staying: the same run goes on.
            page.type("q")
            page.wait_for_screen(page_walks.value_screen(" 441 Hz    .441 KHz"))
            page_walks.assert_plays(page, 441)
            page.send("Page.reload")
            zt_web.poll(lambda: len(dialogs(page)) == 2, zt_web.DEFAULT_TIMEOUT_S,
                        lambda: "the second reload did not ask")
            page.send("Page.handleJavaScriptDialog", {"accept": True})
            offered = zt_web.poll(lambda: page.text_of("#kept"), zt_web.START_TIMEOUT_S,
                                  lambda: "the next visit offers no recording")
            self.assertIn("A recording kept from", offered)
            rate, samples = wav_of(page.evaluate(LINKED % "kept-download"))
            self.assertEqual(rate, wav_analysis.RATE_HZ)
            # What played before the reload, up to a second short: 440 Hz, then 441 Hz.
            spans = wav_analysis.sound_spans(samples, wav_analysis.SILENT_COUNT, rate // 100)
            self.assertTrue(spans, "the kept recording is silent")
            start, end = spans[0]
            self.assertGreater(end - start, rate // 2, spans)
            self.assertAlmostEqual(wav_analysis.frequency(samples, start + 500, start + 5000),
                                   page_walks.expected_hz(440), delta=0.05)
            # The grid has the keys; then the offer is discarded, and gone at the next load.
            self.assertTrue(grid_has_focus(page))
            click(page, "#kept-discard")
            zt_web.poll(lambda: page.text_of("#kept") is None, zt_web.DEFAULT_TIMEOUT_S,
                        lambda: f"the offer stays after Discard: {page.text_of('#kept')}")
            kept = page.evaluate("window.zephyrtone.keptRecordings().then(r => "
                                 "r.filter(k => k.started < performance.timeOrigin).length)")
            self.assertEqual(kept, 0, "discarded, yet kept")
            self.assertTrue(grid_has_focus(page))
        finally:
            page.close()

    def test_a_reload_without_a_recording_does_not_ask(self):
        page = zt_web.start_page()
        try:
            page.wait_for_text(page_walks.TITLE_TEXT)
            page.type("x")
            page.wait_for_screen(MENU)
            page.send("Page.reload")
            zt_web.poll(lambda: page.evaluate("performance.getEntriesByType('navigation')[0]"
                                              ".type") == "reload",
                        zt_web.START_TIMEOUT_S, lambda: "the page did not reload")
            self.assertEqual(dialogs(page), [])
        finally:
            page.close()


LINKED = """(async () => {
  const link = document.getElementById("%s");
  const bytes = new Uint8Array(await (await fetch(link.href)).arrayBuffer());
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000)
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
})()"""


def wav_of(encoded):
    data = base64.b64decode(encoded)
    riff, size, wave = struct.unpack_from("<4sI4s", data, 0)
    assert (riff, wave) == (b"RIFF", b"WAVE"), data[:12]
    assert size == len(data) - 8, (size, len(data))
    rate = struct.unpack_from("<I", data, 24)[0]
    assert data[36:40] == b"data" and struct.unpack_from("<I", data, 40)[0] == len(data) - 44
    samples = array("h")
    samples.frombytes(data[44:])
    return rate, samples


class FullScreen(unittest.TestCase):
    def test_full_screen_locks_the_keys_the_browser_keeps_and_gives_them_back(self):
        page = zt_web.start_page()
        try:
            page.wait_for_text(page_walks.TITLE_TEXT)
            state = "window.zephyrtone.fullScreen()"
            click(page, "#full-screen")
            got = zt_web.poll(lambda: (lambda s: s if s["fullScreen"] and s["locked"] else None)(
                page.evaluate(state)), zt_web.DEFAULT_TIMEOUT_S,
                lambda: f"not in full screen with the keys locked: {page.evaluate(state)!r}")
            self.assertEqual(set(got["asked"]),
                             {"Escape", "KeyW", "KeyN", "KeyT", "PageUp", "PageDown"})
            zt_web.poll(lambda: grid_has_focus(page), zt_web.DEFAULT_TIMEOUT_S,
                        lambda: "the keys stay on the full-screen switch")
            page.type("x")
            page.wait_for_screen(MENU)
            click(page, "#full-screen")
            zt_web.poll(lambda: (lambda s: not s["fullScreen"] and not s["locked"])(
                page.evaluate(state)), zt_web.DEFAULT_TIMEOUT_S,
                lambda: f"still in full screen: {page.evaluate(state)!r}")
            page.type("4")
            page.keys("Enter")
            self.assertEqual(page.wait_for_exit(), 0)
        finally:
            page.close()


if __name__ == "__main__":
    zt_web.main()
