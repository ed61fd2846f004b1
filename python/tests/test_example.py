"""The example script runs the example pipeline and reports its frames."""
import os
import subprocess
import sys

import pytest


def test_example_script_runs(tmp_path):
    done = subprocess.run([sys.executable, os.environ["NB_PYTHON_EXAMPLE"], "0.5",
                           str(tmp_path / "rate.png")], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert " frames in " in done.stdout
    assert "plot saved" in done.stdout or "no plot" in done.stdout


def _example():
    import runpy
    import types

    # The script's globals as a module, without running its main block.
    return types.SimpleNamespace(**runpy.run_path(os.environ["NB_PYTHON_EXAMPLE"]))


def test_example_rates_leave_out_the_last_partial_window():
    example = _example()
    # 8 frames a second for 1.625 s: three whole windows of 0.5 s, then a part of one.
    arrivals = [i * 0.125 for i in range(14)]
    assert example.window_rates(arrivals, 0.5) == [8.0, 8.0, 8.0]
    assert example.window_rates([5.0], 0.1) == []
    assert example.window_rates([], 0.1) == []


def test_example_plot_starts_its_rate_axis_at_zero():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    # One late frame: 60, 50, 70 frames a second must not look like a collapse.
    figure = _example().plot([60.0, 50.0, 70.0, 60.0], 0.1)
    bottom, top = figure.axes[0].get_ylim()
    assert bottom == 0
    assert top > 70
