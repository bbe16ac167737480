"""The program with standard input and output redirected: exact bytes and exit status.

Usage: python3 test_redirected.py path/to/zephyrtone

Each data case (cases/redirected_*) feeds its stdin file, expects its stdout file byte for
byte and its status. With input redirected every generator pass takes one byte, so the value
lines on standard output are the whole history of the loop; the end of the input during a key
poll ends the program normally.
"""

import sys
import unittest

import zt_e2e

program = None


class RedirectedCases(unittest.TestCase):
    def test_cases(self):
        cases = zt_e2e.cases_named("redirected_")
        self.assertTrue(cases, "no case folders found")
        failures = zt_e2e.run_in_parallel(
            [lambda case=case: zt_e2e.run_redirected_case(program, case) for case in cases])
        for case, failure in zip(cases, failures):
            with self.subTest(case=case.name):
                if failure is not None:
                    raise failure


if __name__ == "__main__":
    program = zt_e2e.program_from_argv()
    unittest.main()
