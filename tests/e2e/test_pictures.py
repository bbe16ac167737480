"""scripts/make-pictures makes the README's picture of the generator in xterm from the real
program: a PNG of the whole 80x25 window, black, the value line's grey in its first text row
and nowhere below it.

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
    """(width, height, rows of RGB bytes) of an 8-bit RGB PNG whose rows all use filter 0, as
    make-pictures writes them."""
    width, height, depth, kind = struct.unpack(">IIBB", data[16:26])
    assert (depth, kind) == (8, 2), (depth, kind)
    at, idat = 8, b""
    while at < len(data):
        length, name = struct.unpack(">I4s", data[at:at + 8])
        if name == b"IDAT":
            idat += data[at + 8:at + 8 + length]
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = 1 + 3 * width
    rows = [raw[y * stride:(y + 1) * stride] for y in range(height)]
    assert all(row[0] == 0 for row in rows)
    return width, height, [row[1:] for row in rows]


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


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = sys.argv.pop(1)
    unittest.main()
