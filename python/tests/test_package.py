"""The package as a user first meets it: the docstrings' examples run as written, and an
interpreter without NumPy is told what is missing and which interpreter to use."""
import doctest
import subprocess
import sys

import nubelo
from nubelo import _nubelo


def test_docstring_examples_run():
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    for module in (nubelo, _nubelo):
        for test in finder.find(module):
            runner.run(test)
    results = runner.summarize(verbose=False)
    assert results.attempted > 0 and results.failed == 0, results


def test_import_without_numpy_says_what_to_use():
    # None in sys.modules makes "import numpy" fail as in an interpreter without it.
    done = subprocess.run(
        [sys.executable, "-c", "import sys; sys.modules['numpy'] = None; import nubelo"],
        capture_output=True, text=True, timeout=60)
    assert done.returncode != 0
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: nubelo needs NumPy"), done.stderr
    assert sys.executable in last and "/usr/bin/python3" in last and "python3-numpy" in last
