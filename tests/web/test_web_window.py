"""Any window: at every size, down to the smallest, all of the grid and all of the bar are in
view, the page does not scroll, and the grid is as large as the room left beside the bar lets
it be (scaled down as a picture below the smallest font); back in a large window it grows
again.

Usage: /usr/bin/python3 test_web_window.py path/to/build/web [--engine NAME]
"""

import json
import unittest

import zt_web  # noqa: I001  (puts the terminal tests' helpers on the path)
from zt_web import setUpModule, tearDownModule  # noqa: F401  (the suite's set-up)
import page_walks
from zt_e2e import MENU

# Where the grid and the bar are, and how tall the page is.
PLACES = """(() => {
  const s = document.querySelector(".xterm-screen").getBoundingClientRect();
  const b = document.getElementById("bar").getBoundingClientRect();
  return JSON.stringify({width: innerWidth, height: innerHeight,
      grid: [s.left, s.top, s.right, s.bottom], bar: [b.left, b.top, b.right, b.bottom],
      scroll: Math.max(document.documentElement.scrollHeight, document.body.scrollHeight),
      columns: window.zephyrtone.term.cols, rows: window.zephyrtone.term.rows});
})()"""

SIZES = [(1000, 700), (640, 240), (640, 400), (320, 100), (200, 80), (1000, 150), (390, 844),
         (844, 390), (1600, 1000)]
SLACK = 0.5  # CSS pixels of rounding


def fitted(page, width, height):
    """The places once the page has taken the window's size and fitted the grid to it."""
    places = json.loads(page.evaluate(PLACES))
    # A window may not get as narrow as asked (WebKitGTK's MiniBrowser stops at 447 px): the
    # page is held to the window it got.
    if places["height"] != height or places["width"] < width:
        return None
    width = places["width"]
    left, top, right, bottom = places["grid"]
    bar = places["bar"]
    room_width, room_height = width, bar[1]
    inside = (left >= -SLACK and top >= -SLACK and right <= width + SLACK and
              bottom <= room_height + SLACK)
    fills = max((right - left) / room_width, (bottom - top) / room_height) >= 0.85
    bar_inside = bar[3] <= places["height"] + SLACK and bar[2] <= width + SLACK
    return places if inside and fills and bar_inside else None


class AnyWindow(unittest.TestCase):
    def test_the_grid_and_the_bar_in_view_at_every_size(self):
        page = zt_web.start_page()
        try:
            page.wait_for_text(page_walks.TITLE_TEXT)
            for width, height in SIZES:
                with self.subTest(size=f"{width}x{height}"):
                    page.set_viewport(width, height)
                    places = zt_web.poll(lambda: fitted(page, width, height),
                                         zt_web.DEFAULT_TIMEOUT_S,
                                         lambda: f"not fitted: {page.evaluate(PLACES)}")
                    bar = places["bar"]
                    self.assertGreaterEqual(bar[1], places["grid"][3] - SLACK, places)
                    self.assertLessEqual(bar[3], height + SLACK, "the bar is out of view")
                    self.assertLessEqual(bar[2], places["width"] + SLACK, "the bar is cut")
                    self.assertLessEqual(places["scroll"], height, "the page scrolls")
                    self.assertEqual((places["columns"], places["rows"]), (80, 25))
            # The program went on meanwhile, at its own size.
            page.type("x")
            page.wait_for_screen(MENU)
        finally:
            page.close()


if __name__ == "__main__":
    zt_web.main()
