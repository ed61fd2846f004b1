"""The example script runs the example pipeline and reports its frames."""
import os
import subprocess
import sys


def test_example_script_runs(tmp_path):
    done = subprocess.run([sys.executable, os.environ["NB_PYTHON_EXAMPLE"], "0.5",
                           str(tmp_path / "rate.png")], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert " frames in " in done.stdout
    assert "plot saved" in done.stdout or "no plot" in done.stdout
