"""Walks through the page that several of the page's suites share: to the generator, and the
pitch the worklet plays, measured from the page's test tap (?tap)."""

import json

import wav_analysis
import zt_web
from zt_e2e import Screen, enter_generator

TITLE_TEXT = "Press any key to enter the programme."
RATE_HZ = wav_analysis.RATE_HZ


def value_screen(line):
    """While the generator runs: the value line alone on row 1, the cursor hidden on row 2."""
    return Screen.of([line], 2, 1, False)


def value_line(hertz):
    """The generator's value line for a whole value, as the program prints it."""
    kilo = f"{hertz / 1000:.3f}".rstrip("0").rstrip(".")
    return f" {hertz} Hz    {kilo.removeprefix('0')} KHz"


def to_generator(page, start, line):
    """From the title screen, 1 Enter `start` Enter, until the value line reads `line`."""
    enter_generator(page, start)
    page.wait_for_screen(value_screen(line))


def expected_hz(hertz):
    """The pitch the timer makes for a value: its clock over the whole divisor."""
    return wav_analysis.CLOCK_HZ / wav_analysis.divisor_of(hertz)


def pitch_now(page, seconds=0.3):
    """The pitch of the last `seconds` the worklet plays from now on, once that much more has
    played; None while the tap holds silence there."""
    before = page.tap_length()
    wanted = before + int(RATE_HZ * seconds)
    got = zt_web.poll(lambda: (lambda t: t if len(t[1]) >= wanted else None)(page.tapped()),
                      zt_web.DEFAULT_TIMEOUT_S,
                      lambda: f"the worklet does not play on (audio {page.audio_state()!r})")
    rate, samples = got[0], got[1]
    window = samples[wanted - int(rate * seconds):wanted]
    if max(abs(s) for s in window) < wav_analysis.LEVEL / 2:
        return None
    return wav_analysis.frequency(window, 0, len(window))


def assert_plays(page, hertz):
    """The worklet plays the timer's pitch for `hertz` (within 0.05 Hz) within a while."""
    want = expected_hz(hertz)
    heard = []

    def playing():
        heard.append(pitch_now(page))
        return heard[-1] is not None and abs(heard[-1] - want) <= 0.05

    zt_web.poll(playing, zt_web.DEFAULT_TIMEOUT_S,
                lambda: f"the page does not play {want:.3f} Hz: heard {heard[-5:]}")


# An element's middle, and whether all of it is inside the window.
PLACE = """(() => {
  const r = document.querySelector(%s).getBoundingClientRect();
  return {x: r.left + r.width / 2, y: r.top + r.height / 2,
          inside: r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth &&
                  r.bottom <= innerHeight};
})()"""


def place(page, selector):
    """The middle of the element, which must be in view (a click elsewhere would miss it)."""
    where = page.evaluate(PLACE % json.dumps(selector))
    if not where["inside"]:
        raise AssertionError(f"{selector} is not in view")
    return where["x"], where["y"]


def click(page, selector):
    """A real mouse click in the middle of the element."""
    x, y = place(page, selector)
    for kind in ("mousePressed", "mouseReleased"):
        page.send("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y,
                                               "button": "left", "clickCount": 1})
