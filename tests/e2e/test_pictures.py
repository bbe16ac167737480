"""scripts/make-pictures makes the README's pictures of the generator from the real program: in
xterm, a PNG of the whole 80x25 window, black, the value line's grey in its first text row and
nowhere below it; in the page built beside the program (where it is), the same in headless
Chromium at 960x600.

Usage: python3 test_pictures.py path/to/zephyrtone
"""

import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

import x_display
import zt_e2e

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "make-pictures"
program = None


def read_png(data):
    """(width, height, rows of RGB bytes) of an 8-bit RGB or RGBA PNG, not interlaced."""
    width, height, depth, kind = struct.unpack(">IIBB", data[16:26])
    assert depth == 8 and kind in (2, 6), (depth, kind)
    channels = 3 if kind == 2 else 4
    at, idat = 8, b""
    while at < len(data):
        length, name = struct.unpack(">I4s", data[at:at + 8])
        if name == b"IDAT":
            idat += data[at + 8:at + 8 + length]
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = channels * width
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind_of_filter = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind_of_filter == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind_of_filter == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind_of_filter == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind_of_filter == 4:
                guess = left + up - corner
                nearest = min((abs(guess - left), 0, left), (abs(guess - up), 1, up),
                              (abs(guess - corner), 2, corner))[2]
                line[i] = (line[i] + nearest) & 0xFF
        rows.append(bytes(line) if channels == 3 else
                    bytes(b for x in range(width) for b in line[4 * x:4 * x + 3]))
        previous = line
    return width, height, rows


class Pictures(unittest.TestCase):
    def test_the_xterm_picture_shows_the_value_line_on_black(self):
        x_display.require_x_tools(self, "xterm", "script")
        out = Path(tempfile.mkdtemp(prefix="zt-pictures-"))
        self.addCleanup(shutil.rmtree, out, True)
        made = subprocess.run([sys.executable, SCRIPT, "--only", "terminal", program, "-", out],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(made.returncode, 0, made.stderr)
        width, height, rows = read_png((out / "generator-xterm.png").read_bytes())
        cell_height = height / zt_e2e.ROWS
        self.assertGreater(width, 80 * 5)
        # Inside xterm's border: text rows are grey on black; the value line is row 1 only.
        def greys(y):
            row = rows[y]
            return sum(1 for x in range(8, width - 8)
                       if row[3 * x] == row[3 * x + 1] == row[3 * x + 2] and row[3 * x] > 0x60)

        first = sum(greys(y) for y in range(4, int(cell_height) + 2))
        below = sum(greys(y) for y in range(int(2 * cell_height) + 4, height - 8))
        self.assertGreater(first, 50, "no value line in the first row")
        self.assertEqual(below, 0, "text below the value line")
        self.assertEqual(rows[height // 2][3 * (width // 2):3 * (width // 2) + 3], b"\0\0\0")

    def test_the_page_picture_shows_the_value_line_on_black(self):
        # The page built beside the program (make test builds it first); Debian's python drives
        # the browser, as make pictures does.
        web = Path(program).resolve().parent / "web"
        if not (web / "index.html").is_file():
            self.skipTest(f"no page built in {web}")
        if shutil.which("chromium") is None:
            self.skipTest("Chromium is not installed")
        out = Path(tempfile.mkdtemp(prefix="zt-pictures-"))
        self.addCleanup(shutil.rmtree, out, True)
        made = subprocess.run(["/usr/bin/python3", SCRIPT, "--only", "page", "-", web, out],
                              capture_output=True, text=True, timeout=180)
        self.assertEqual(made.returncode, 0, made.stderr)
        width, height, rows = read_png((out / "generator-page.png").read_bytes())
        self.assertEqual((width, height), (960, 600))
        greys = [sum(1 for x in range(width)
                     if rows[y][3 * x] == rows[y][3 * x + 1] == rows[y][3 * x + 2] > 0x60)
                 for y in range(height)]
        self.assertGreater(sum(greys[:24]), 50, "no value line at the top of the grid")
        self.assertEqual(sum(greys[60:height // 2]), 0, "text below the value line")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = sys.argv.pop(1)
    unittest.main()
