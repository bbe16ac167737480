"""Real terminal emulators under Xvfb, with their own default colours and keyboards: the cursor
can be seen at a prompt in overwrite and in insert mode (on the screen itself: a screenshot
where the cursor has moved differs from the one before, in about the two cells it left and
entered), and the line editor's keys act as each terminal sends them (xdotool typing into the
real terminal, the keypad's NumLock off).

Usage: python3 test_real_terminals.py path/to/zephyrtone
"""

import re
import shlex
import shutil
import unittest

import x_display
import zt_e2e

program = None

# (name, the command that runs `sh wrapper` in a window titled `title`, whether
# scripts/install-deps installs it). The rest run where they are installed: they need a
# desktop's libraries (VTE, Qt) or OpenGL (kitty and alacritty, in software under Xvfb).
TERMINALS = [
    # Black on white as shipped: a cursor in the default foreground is black on black.
    ("urxvt", lambda title, *run: ["urxvt", "-geometry", "80x25", "-title", title, "-e", *run],
     True),
    ("st", lambda title, *run: ["st", "-g", "80x25", "-t", title, "-e", *run], True),
    ("xterm", lambda title, *run: ["xterm", "-geometry", "80x25", "-title", title, "-e", *run],
     True),
    ("mlterm", lambda title, *run: ["mlterm", "-g", "80x25", "-T", title, "-e", *run], False),
    ("kitty", lambda title, *run: ["kitty", "-o", "initial_window_width=80c", "-o",
                                   "initial_window_height=25c", "--title", title, *run], False),
    ("alacritty", lambda title, *run: ["alacritty", "-o", "window.dimensions.columns=80", "-o",
                                       "window.dimensions.lines=25", "--title", title, "-e",
                                       *run], False),
    # VTE's terminal; it keeps Alt-letters, F1, F10 and F11 for its menus, none used here.
    ("xfce4-terminal", lambda title, *run: ["xfce4-terminal", "--disable-server",
                                            "--geometry=80x25", "-T", title, "-x", *run], False),
    # konsole titles its window after the profile: found by its process.
    ("konsole", lambda title, *run: ["konsole", "--nofork", "-p", "TerminalColumns=80", "-p",
                                     "TerminalRows=25", "-e", *run], False),
]

# At the generator's prompt: "1234", Left twice (the second on the keypad), Insert, "9", Home,
# Delete, End, "5" give 29345; Ctrl-Left to the start, Right three times and Ctrl-End leave 293.
EDITING = [("type", "1234"), ("keys", "Left", "KP_Left", "Insert"), ("type", "9"),
           ("keys", "Home", "Delete", "End"), ("type", "5"),
           ("keys", "ctrl+Left", "Right", "Right", "Right", "ctrl+End", "Return")]
EDITED = rb" 293 Hz"


def recorded(path):
    return path.read_bytes() if path.exists() else b""


class RealTerminals(unittest.TestCase):
    def setUp(self):
        x_display.require_x_tools(self, "script",
                                  *[name for name, _, installed in TERMINALS if installed])

    def run_in_each(self, scenario, wrapper=x_display.wrapper_script, only=None):
        terminals = [t for t in TERMINALS if only is None or t[0] in only]

        def job(name, command, installed):
            def run():
                if not installed and shutil.which(name) is None:
                    raise unittest.SkipTest(f"{name} is not installed")
                directory = x_display.scratch_directory(f"zt-{name}-")
                log = directory / "log"
                (directory / "run.sh").write_text(wrapper(directory, program, log))
                title = f"zt-{name}"
                server = window = None
                try:
                    server, window = x_display.open_window(
                        lambda display: x_display.TerminalWindow(
                            display, command(title, "sh", str(directory / "run.sh")), title,
                            directory, env={"LIBGL_ALWAYS_SOFTWARE": "1"}))
                    scenario(self, name, window, directory, log)
                finally:
                    if window is not None:
                        window.close()
                    if server is not None:
                        server.close()
                    shutil.rmtree(directory, ignore_errors=True)
            return run

        failures = zt_e2e.run_in_parallel([job(*t) for t in terminals])
        for (name, *_), failure in zip(terminals, failures):
            with self.subTest(terminal=name):
                if failure is not None:
                    raise failure

    def test_the_cursor_shows_at_a_prompt_in_both_modes(self):
        def scenario(test, name, window, directory, log):
            zt_e2e.poll(lambda: b"Press any key" in recorded(log), zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: recorded(log)[-200:])
            window.type("x")
            zt_e2e.poll(lambda: b"\x1b[?25h" in recorded(log).partition(b"4 = Exit")[2],
                        zt_e2e.DEFAULT_TIMEOUT_S, lambda: recorded(log)[-200:])
            before = window.settled_screenshot()
            cell_width = before.width / zt_e2e.COLUMNS
            cell_height = before.height / zt_e2e.ROWS
            for mode, keys in (("overwrite", ()), ("insert", ("Insert",))):
                window.keys(*keys)
                if keys:
                    # The shape changes where the cursor is; the next move is measured from it.
                    # The insert shape (a steady block in mlterm, a blinking one elsewhere).
                    zt_e2e.poll(lambda: re.search(rb"\x1b\[[12] q$", recorded(log)),
                                zt_e2e.DEFAULT_TIMEOUT_S, lambda: recorded(log)[-200:])
                    before = window.settled_screenshot()
                window.type(" ")
                # A blinking cursor may be off in one of them; it is on within a blink.
                moved = zt_e2e.poll(
                    lambda: before.difference(window.screenshot()), zt_e2e.DEFAULT_TIMEOUT_S,
                    lambda: f"{name}, {mode}: the screen is the same wherever the cursor is")
                left, top, right, bottom = moved
                test.assertLessEqual(right - left, 2 * cell_width + 2, f"{name}, {mode}: {moved}")
                test.assertLessEqual(bottom - top, cell_height + 2, f"{name}, {mode}: {moved}")
                before = window.settled_screenshot()
            window.keys("ctrl+u", "4", "Return")  # Ctrl-U empties the line
            zt_e2e.poll(lambda: (directory / "status").exists(), zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: f"{name}: no end; sent {recorded(log)[-200:]!r}")
            test.assertEqual((directory / "status").read_text().strip(), "0", name)

        self.run_in_each(scenario)

    def test_the_editors_keys_act_as_each_terminal_sends_them(self):
        def scenario(test, name, window, directory, log):
            zt_e2e.poll(lambda: b"Press any key" in recorded(log), zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: recorded(log)[-200:])
            window.type("x")
            zt_e2e.poll(lambda: b"4 = Exit" in recorded(log), zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: recorded(log)[-200:])
            window.type("1")
            window.keys("Return")
            zt_e2e.poll(lambda: b"initial value would you like?" in recorded(log),
                        zt_e2e.DEFAULT_TIMEOUT_S, lambda: recorded(log)[-200:])
            for step in EDITING:
                if step[0] == "type":
                    window.type(step[1])
                else:
                    window.keys(*step[1:])
            zt_e2e.poll(lambda: re.search(rb" [0-9]+ Hz", recorded(log)), zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: f"{name}: no tone; sent {recorded(log)[-300:]!r}")
            heard = re.search(rb" [0-9]+ Hz", recorded(log)).group(0)
            test.assertEqual(heard, EDITED, name)
            window.keys("Escape")
            zt_e2e.poll(lambda: recorded(log).count(b"4 = Exit") >= 2, zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: recorded(log)[-200:])
            window.type("4")
            window.keys("Return")
            zt_e2e.poll(lambda: (directory / "status").exists(), zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: f"{name}: no end; sent {recorded(log)[-200:]!r}")
            test.assertEqual((directory / "status").read_text().strip(), "0", name)
            test.assertEqual((directory / "stty-before").read_text(),
                             (directory / "stty-after").read_text(), name)

        self.run_in_each(scenario)


    def test_the_terminals_own_colours_come_back_at_the_end(self):
        def wrapper(directory, program, log):
            d = directory
            # The same screen before the program and after it: a cleared window, one word and
            # the cursor after it, in the terminal's own colours and cursor.
            shown = "printf '\\033[0m\\033[H\\033[2J  ready '"
            inner = d / "inner.sh"
            inner.write_text(f"{shown}; touch {d}/before\n"
                             f"while [ ! -e {d}/go ]; do sleep 0.05; done\n"
                             f"{shlex.quote(str(program))}\n"
                             f"{shown}; touch {d}/after\n"
                             "sleep 60\n")
            return f"script -q -f -e -c {shlex.quote('sh ' + str(inner))} {log}\n"

        def scenario(test, name, window, directory, log):
            zt_e2e.poll(lambda: (directory / "before").exists(), zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: f"{name}: the wrapper did not start")
            before = window.settled_screenshot()
            (directory / "go").touch()
            zt_e2e.poll(lambda: b"Press any key" in recorded(log), zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: recorded(log)[-200:])
            window.type("x")
            zt_e2e.poll(lambda: b"\x1b[?25h" in recorded(log).partition(b"4 = Exit")[2],
                        zt_e2e.DEFAULT_TIMEOUT_S, lambda: recorded(log)[-200:])
            window.keys("Insert")  # the other shape, which the end puts back as well
            window.type("4")
            window.keys("Return")
            zt_e2e.poll(lambda: (directory / "after").exists(), zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: f"{name}: no end; sent {recorded(log)[-200:]!r}")
            # A blinking cursor matches within a blink. A scroll bar at the window's right edge
            # shows the longer history: outside the text, left out.
            def same_text():
                box = before.difference(window.screenshot())
                return box is None or (box[2] - box[0] <= 16 and box[0] >= before.width - 20)

            zt_e2e.poll(same_text, zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: f"{name}: the window differs from before the program in "
                                f"{before.difference(window.screenshot())}")

        # urxvt 9.30 has no way to put its cursor's colour back once it is set (no OSC 112),
        # and answers no query for it: left out.
        self.run_in_each(scenario, wrapper, only=("st", "xterm", "mlterm", "kitty", "alacritty",
                                                  "xfce4-terminal", "konsole"))


if __name__ == "__main__":
    program = zt_e2e.program_from_argv()
    unittest.main()
