"""The end of every e2e file: its unittest cases run, a tally printed, and the exit status."""

import sys
import unittest


def run_cases(rest):
    """Runs the cases of the file being run (__main__) with `rest`, the arguments its own options
    left, and exits 1 when any case failed or none ran, else 0."""
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    result = program.result
    failed = len(result.failures) + len(result.errors)
    print(f"{result.testsRun - failed} passed, {failed} failed")
    sys.exit(1 if failed or result.testsRun == 0 else 0)
