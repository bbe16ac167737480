"""The title screen, the main menu and the information screens in an 80x25 terminal.

Usage: python3 test_screens.py path/to/zephyrtone

The screens are data cases (cases/screen_*): keys sent, whole screens and the cursor
expected, and the exit status where the program ends.
"""

import re
import sys
import unittest

import zt_e2e

program = None


class ScreenCases(unittest.TestCase):
    def test_cases(self):
        cases = zt_e2e.cases_named("screen_")
        self.assertTrue(cases, "no case folders found")
        failures = zt_e2e.run_in_parallel(
            [lambda case=case: zt_e2e.run_tmux_case(program, case) for case in cases])
        for case, failure in zip(cases, failures):
            with self.subTest(case=case.name):
                if failure is not None:
                    raise failure


class Colours(unittest.TestCase):
    def test_every_cell_is_light_grey_on_black(self):
        with zt_e2e.TmuxSession(program) as session:
            session.wait_for_text("Press any key to enter the programme.")
            shown = session.capture_attributes()
            session.type("x")
            session.wait_for_text("What would you like to do?")
        # tmux writes the colours of each run of cells as SGR sequences; every run of this
        # screen is attribute 07h, so no other colour or rendition may appear.
        parameters = set()
        for sequence in re.findall(r"\x1b\[([0-9;]*)m", shown):
            parameters.update(p for p in sequence.split(";") if p)
        self.assertIn("37", parameters, shown)
        self.assertIn("40", parameters, shown)
        self.assertLessEqual(parameters, {"0", "37", "40", "39", "49"}, shown)


if __name__ == "__main__":
    program = zt_e2e.program_from_argv()
    unittest.main()
