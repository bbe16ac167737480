"""What other terminals send for their keys, and keys that come faster than they are taken:
the Linux console's and rxvt's sequences at a prompt, a 10,000-byte escape sequence, a paste and
a held key in the generator, a pasted line at a prompt.

Usage: python3 test_keys.py path/to/zephyrtone
"""

import time
import unittest

import zt_e2e
from zt_e2e import MENU, PROMPT, Screen, enter_generator

program = None

ESC = b"\x1b"


def run_scenarios(test, scenarios, **session_options):
    """Runs each (name, function(session)) against a program of its own, a few at a time; a
    scenario may also be (name, function, TERM)."""

    def job(scenario):
        def run():
            options = dict(session_options)
            if len(scenario) > 2:
                options["term"] = scenario[2]
            with zt_e2e.TmuxSession(program, **options) as session:
                scenario[1](session)
        return run

    failures = zt_e2e.run_in_parallel([job(s) for s in scenarios])
    for (name, *_), failure in zip(scenarios, failures):
        with test.subTest(scenario=name):
            if failure is not None:
                raise failure


def at_start_prompt(session):
    """From the title screen to the generator's prompt, the cursor after "? "."""
    session.wait_for_text("Press any key to enter the programme.")
    session.type("x")
    session.wait_for_screen(MENU)
    session.type("1")
    session.keys("Enter")
    session.wait_for_screen(prompt_with(""))


def prompt_with(typed, cursor_index=None):
    """The generator's prompt on row 1 holding `typed`, the cursor at `cursor_index`."""
    if cursor_index is None:
        cursor_index = len(typed)
    return Screen.of([PROMPT + typed], 1, len(PROMPT) + 1 + cursor_index, True)


# (name, TERM, [(bytes sent or text typed, line and cursor index expected after them), ...])
PROMPT_STEPS = [
    ("Linux console F1-F5 type nothing", "linux", [
        ("1", ("1", 1)),
        (ESC + b"[[A" + ESC + b"[[B" + ESC + b"[[C" + ESC + b"[[D" + ESC + b"[[E", ("1", 1)),
        ("2", ("12", 2))]),
    ("Linux console Home, End, Ins, Del", "linux", [
        ("abc", ("abc", 3)),
        (ESC + b"[1~", ("abc", 0)),           # Home
        ("X", ("Xbc", 1)),                    # overwrite mode
        (ESC + b"[4~", ("Xbc", 3)),           # End
        ("Y", ("XbcY", 4)),
        (ESC + b"[1~" + ESC + b"[2~", ("XbcY", 0)),  # Home, Ins: insert mode
        ("Z", ("ZXbcY", 1)),
        (ESC + b"[3~", ("ZbcY", 1))]),        # Del
    ("rxvt Ctrl-Left, Ctrl-Right, Ctrl-End", "rxvt-unicode", [
        ("one two three", ("one two three", 13)),
        (ESC + b"Od", ("one two three", 8)),  # Ctrl-Left: word left
        (ESC + b"Od", ("one two three", 4)),
        (ESC + b"Oc", ("one two three", 8)),  # Ctrl-Right: word right
        (ESC + b"Od", ("one two three", 4)),
        (ESC + b"[8^", ("one ", 4)),          # Ctrl-End: erase to the end
        ("X", ("one X", 5))]),
    ("rxvt Ctrl-Home and Ctrl-F-keys ring, Shift-Home is Home", "rxvt-unicode", [
        ("abc", ("abc", 3)),
        (ESC + b"[7^" + ESC + b"[11^" + ESC + b"[21^" + ESC + b"[24^", ("abc", 3)),
        (ESC + b"[7$", ("abc", 0)),           # Shift-Home
        (ESC + b"[8$", ("abc", 3)),           # Shift-End
        (ESC + b"[7@", ("abc", 3)),           # Ctrl-Shift-Home rings like Ctrl-Home
        (ESC + b"Oa" + ESC + b"Ob", ("abc", 3)),  # Ctrl-Up and Ctrl-Down: no PC keys
        (ESC + b"[d", ("abc", 2)),            # Shift-Left
        ("Z", ("abZ", 3))]),
    ("PuTTY F1-F4 type nothing", "xterm", [
        ("5", ("5", 1)),
        (ESC + b"[11~" + ESC + b"[12~" + ESC + b"[13~" + ESC + b"[14~", ("5", 1)),
        ("6", ("56", 2))]),
]


class OtherTerminalsKeys(unittest.TestCase):
    """The keys of the Linux console, rxvt and PuTTY, sent as the bytes those terminals send,
    with TERM as they set it. Each step ends on a screen that only the right keys can make."""

    def test_keys_at_a_prompt(self):
        def scenario(steps):
            def run(session):
                at_start_prompt(session)
                for sent, (line, cursor) in steps:
                    if isinstance(sent, bytes):
                        session.send_bytes(sent)
                    else:
                        session.type(sent)
                    session.wait_for_screen(prompt_with(line, cursor))
            return run

        run_scenarios(self, [(name, scenario(steps), term) for name, term, steps in PROMPT_STEPS])


def long_csi():
    """ESC [ 1;1;...;1 m, 10,000 bytes."""
    sequence = b"\x1b[" + b"1;" * 4998 + b"1m"
    assert len(sequence) == 10000
    return sequence


class LongSequences(unittest.TestCase):
    def test_a_10000_byte_sequence_leaves_nothing_in_the_line(self):
        def run(session):
            at_start_prompt(session)
            session.type("4")
            sequence = long_csi()
            # tmux takes at most about 16 KB a command, so the sequence goes in pieces; the
            # pauses between some of them (longer than the Esc wait) are a slow link's, part
            # of what is sent, not a wait for the program.
            for number, start in enumerate(range(0, len(sequence), 1000)):
                session.send_bytes(sequence[start:start + 1000])
                if number % 3 == 1:
                    time.sleep(0.12)
            session.type("4")
            session.wait_for_screen(prompt_with("44"))

        run_scenarios(self, [("10,000 bytes in pieces", run)])


def value_line(hertz):
    return f" {hertz} Hz    {hertz / 1000:g} KHz".replace(" 0.", " .").encode()


class TypeAhead(unittest.TestCase):
    """With standard output a file, every pass of the generator leaves its value line there, so
    the keys it applied are counted in passes, whatever the machine's load."""

    @staticmethod
    def passes(session):
        """The value lines written so far, as whole hertz."""
        lines = session.stdout_bytes().split(b"\r\n")
        return [int(line.split()[0]) for line in lines[:-1] if line.endswith(b" KHz")]

    @staticmethod
    def start_generator(session, start):
        out = session.stdout_bytes
        zt_e2e.poll(lambda: b"Press any key to enter the programme." in out(),
                    zt_e2e.DEFAULT_TIMEOUT_S, lambda: "no title screen")
        session.type("x")
        zt_e2e.poll(lambda: out().endswith(b"4 = Exit\r\n? "), zt_e2e.DEFAULT_TIMEOUT_S,
                    lambda: "no menu")
        session.type("1")
        session.keys("Enter")
        zt_e2e.poll(lambda: out().endswith(PROMPT.encode()), zt_e2e.DEFAULT_TIMEOUT_S,
                    lambda: "no prompt")
        session.type(str(start))
        session.keys("Enter")
        zt_e2e.poll(lambda: value_line(start) in out(), zt_e2e.DEFAULT_TIMEOUT_S,
                    lambda: "no value line")

    def test_esc_after_a_paste_is_taken_within_15_tones(self):
        def run(session):
            self.start_generator(session, 440)
            before = len(self.passes(session))
            session.type("q" * 2000)
            session.keys("Escape")
            zt_e2e.poll(lambda: session.stdout_bytes().endswith(b"4 = Exit\r\n? "),
                        zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: f"Esc not taken; last values {self.passes(session)[-3:]}")
            values = self.passes(session)[before:]
            # At most 15 keys wait, Esc the newest of them: one q in the pass that took in the
            # paste, at most 14 behind it, one per tone (about 0.85 s in all).
            self.assertLessEqual(values[-1], 440 + 15, f"values after the paste: {values}")
            raised = [v for v in values if v > 440]
            self.assertEqual(raised, list(range(441, values[-1] + 1)), "one q per pass")
            self.assertLessEqual(len(values), 40, "passes between the paste and the menu")

        run_scenarios(self, [("2000 q, then Esc", run)], redirect_stdout=True)

    def test_pitch_stops_moving_within_15_tones_of_a_held_key(self):
        def run(session):
            self.start_generator(session, 440)
            # A held key repeats faster than one tone's pass takes (X's default is 25 repeats
            # a second); two keys a tmux command come faster still.
            sent = 0
            for _ in range(60):
                session.type("qq")
                sent += 2
            released = len(self.passes(session))

            def settled():
                values = self.passes(session)
                return len(values) > released + 30 and len(set(values[-20:])) == 1

            zt_e2e.poll(settled, zt_e2e.DEFAULT_TIMEOUT_S,
                        lambda: f"the pitch goes on moving: {self.passes(session)[-5:]}")
            values = self.passes(session)
            moved = sum(1 for a, b in zip(values[released - 1:], values[released:]) if a != b)
            self.assertLessEqual(moved, 15, "passes that moved the pitch after the release")
            self.assertLess(values[-1], 440 + sent, "every key typed ahead was applied")

        run_scenarios(self, [("120 q held", run)], redirect_stdout=True)

    def test_a_pasted_line_of_255_characters_is_kept_whole(self):
        def run(session):
            at_start_prompt(session)
            line = ("0123456789" * 26)[:255]
            session.type(line)
            text = PROMPT + line
            rows = [text[i:i + 80] for i in range(0, len(text), 80)]
            session.wait_for_screen(Screen.of(rows, len(rows), len(rows[-1]) + 1, True))

        run_scenarios(self, [("255 digits at the prompt", run)])


if __name__ == "__main__":
    program = zt_e2e.program_from_argv()
    unittest.main()
