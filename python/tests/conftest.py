import os
import time

import pytest

import nubelo

# The build's own plugin directory (NUBELO_PLUGIN_PATH is empty under ctest) and the
# tests' node library.
nubelo.load_node_libraries()
nubelo.load_node_library(os.environ["NB_PYTHON_TEST_NODES"])


def wait_for(predicate, seconds=30.0):
    """Polls `predicate` until it holds; fails the test after `seconds`."""
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"condition not met within {seconds} s")
        time.sleep(0.005)


@pytest.fixture
def echo():
    return nubelo.create_node("pytest.Echo")
