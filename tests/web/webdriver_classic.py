"""What the two drivers of W3C WebDriver's classic commands share (WebKitWebDriver over HTTP,
Firefox's Marionette over its own socket): a page whose driver gives `_command(method, path,
body, timeout_s)` in the HTTP form of the W3C command (POST /url, POST /execute/async, ...) and
answers its value.

Neither forwards the page's console: after each load the page's console and its uncaught errors
are hooked into a list that `console` reads (what the page logged before the hook is not seen).
Only the document's own requests are seen (its resource timing), not its workers'.
"""

import zt_web
from zt_web import DEFAULT_TIMEOUT_S, START_TIMEOUT_S, ProtocolError, poll

# W3C WebDriver's key values for the keys that are not one character.
KEY_VALUES = {
    "Enter": "\ue007", "Escape": "\ue00c", "Tab": "\ue004", "Backspace": "\ue003",
    "ArrowUp": "\ue013", "ArrowDown": "\ue015", "ArrowLeft": "\ue012", "ArrowRight": "\ue014",
    "Home": "\ue011", "End": "\ue010", "PageUp": "\ue00e", "PageDown": "\ue00f",
    "Insert": "\ue016", "Delete": "\ue017",
    **{f"F{n}": chr(0xE031 + n - 1) for n in range(1, 13)},
    "Shift": "\ue008", "Control": "\ue009", "Alt": "\ue00a",
}
# The page's console and errors, kept from the hook on.
CONSOLE_HOOK = """(() => {
  if (window.__ztConsole) return;
  const lines = window.__ztConsole = [];
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    const original = console[level];
    console[level] = (...args) => { lines.push(args.map(String).join(" "));
                                    return original.apply(console, args); };
  }
  addEventListener("error", (e) => lines.push(
      "exception: " + (e.error && e.error.stack ? e.error.stack : e.message)));
  addEventListener("unhandledrejection", (e) => lines.push(
      "exception: " + (e.reason && e.reason.stack ? e.reason.stack : e.reason)));
})()"""
# An expression's value, awaited, through execute/async; (0, eval) evaluates it as the page's
# own global code.
EVALUATE = """const expression = arguments[0], done = arguments[arguments.length - 1];
Promise.resolve().then(() => (0, eval)(expression)).then(
  (value) => done({value: value === undefined ? null : value}),
  (error) => done({error: String(error && error.stack ? error.stack : error)}));"""


def key_actions(key, modifiers):
    """W3C key actions for one key with `modifiers` held: downs, then ups in reverse."""
    value = KEY_VALUES.get(key, key)
    held = [KEY_VALUES[m] for m in sorted(modifiers)]
    return ([{"type": "keyDown", "value": v} for v in held + [value]] +
            [{"type": "keyUp", "value": v} for v in reversed(held + [value])])


class ClassicPage(zt_web.Page):
    """A page driven with W3C WebDriver's classic commands."""

    def __init__(self, browser):
        super().__init__(browser)
        self.seen_console = []

    def _command(self, method, path, body=None, timeout_s=DEFAULT_TIMEOUT_S):
        raise NotImplementedError

    def end_session(self):
        """The session's end, the console read once more for a failure's report."""
        try:
            self.console  # noqa: B018
            self._command("DELETE", "", timeout_s=10)
        except ProtocolError:
            pass

    def load(self, url):
        self._command("POST", "/url", {"url": url}, timeout_s=START_TIMEOUT_S)
        self.evaluate(CONSOLE_HOOK)

    @property
    def console(self):
        try:
            self.seen_console = self.evaluate("window.__ztConsole || []", timeout_s=5)
        except ProtocolError:
            pass  # the page is gone: what it said last
        return self.seen_console

    def requests(self):
        return self.evaluate("[location.href].concat(performance.getEntriesByType('resource')"
                             ".map((e) => e.name))")

    def evaluate(self, expression, timeout_s=DEFAULT_TIMEOUT_S):
        got = self._command("POST", "/execute/async", {"script": EVALUATE, "args": [expression]},
                            timeout_s=timeout_s)
        if got is None or "error" in got:
            raise ProtocolError(f"{expression[:80]!r} threw: {got and got['error']}")
        return got["value"]

    def press(self, key, code, vk, text, modifiers):
        self._command("POST", "/actions", {"actions": [
            {"type": "key", "id": "keyboard", "actions": key_actions(key, modifiers)}]})

    def screenshot_png(self):
        return self._command("GET", "/screenshot", timeout_s=60)

    def set_viewport(self, width, height):
        """The window sized so that its viewport is `width` x `height` (MiniBrowser's window
        has a toolbar above the page)."""
        sizes = "[innerWidth, innerHeight, outerWidth, outerHeight]"
        for _ in range(3):
            inner = self.evaluate(sizes)
            if inner[:2] == [width, height]:
                return
            self._command("POST", "/window/rect", {"width": width + inner[2] - inner[0],
                                                   "height": height + inner[3] - inner[1]})
            # The new size reaches the page a moment after the window's.
            try:
                poll(lambda: self.evaluate(sizes) != inner, 2.0, lambda: "")
            except zt_web.zt_e2e.TimeoutFailure:
                continue
