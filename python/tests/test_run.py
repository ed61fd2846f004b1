"""nubelo.run under an application: a timed run, and Ctrl-C during a run."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import nubelo

CHILD = textwrap.dedent("""
    import sys
    import nubelo
    nubelo.load_node_libraries()
    root = nubelo.build_pipeline("src=pipeline.FrameSource rate=100 ! sink=pipeline.FrameQueue")
    seen = []
    root.output("src.frames").subscribe(seen.append)
    try:
        nubelo.run(root, duration=0)
    except KeyboardInterrupt:
        print("interrupted", root.state, len(seen) > 0, flush=True)
        sys.exit(0)
    print("not interrupted", flush=True)
    sys.exit(1)
""")


def test_timed_run_stops_the_tree():
    root = nubelo.build_pipeline("src=pipeline.FrameSource rate=100")
    frames = []
    root.output("src.frames").subscribe(frames.append)
    start = time.monotonic()
    nubelo.run(root, duration=0.3)
    assert time.monotonic() - start >= 0.3
    assert root.state == nubelo.State.UNINITIALIZED and frames


def test_ctrl_c_during_run_quits_cleanly():
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, env=os.environ.copy())
    try:
        lines = []
        deadline = time.monotonic() + 60
        for line in child.stdout:
            lines.append(line)
            if "-> running" in line or time.monotonic() > deadline:
                break
        assert any("-> running" in line for line in lines), lines
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, out
    assert "interrupted State.UNINITIALIZED True" in out


def test_a_run_ends_when_every_stream_has_ended(tmp_path):
    clip, small = tmp_path / "clip.avi", tmp_path / "small.avi"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=160x120:rate=25", "-frames:v", "10", "-c:v", "mjpeg", str(clip)],
                   check=True, timeout=60)
    root = nubelo.build_pipeline(
        f"in=cv.VideoSource path={clip} rate=-1 ! out=cv.VideoWriter path={small}")
    start = time.monotonic()
    nubelo.run(root, duration=60)
    assert time.monotonic() - start < 30
    assert root.state == nubelo.State.UNINITIALIZED
    assert small.stat().st_size > 0


def test_stats_options_show_the_figures_as_the_host_programs_do(tmp_path, capfd):
    lines = tmp_path / "stats.jsonl"
    root = nubelo.build_pipeline("src=pipeline.FrameSource rate=200 ! sink=pipeline.FrameQueue")
    nubelo.run(root, ["--stats", "0.1", "--stats-json", str(lines)], duration=0.5)
    err = capfd.readouterr().err
    assert "python: stats after" in err and "python: final stats after" in err, err
    snapshots = [json.loads(line) for line in lines.read_text().splitlines()]
    assert len(snapshots) >= 2
    frames = next(p for p in snapshots[-1]["ports"] if p["path"] == "src.frames")
    assert frames["messages"] > 0


def test_stats_file_that_cannot_be_opened_keeps_the_tree_from_starting(tmp_path):
    root = nubelo.build_pipeline("src=pipeline.FrameSource rate=200")
    with pytest.raises(ValueError, match="cannot open .* for --stats-json"):
        nubelo.run(root, ["--stats-json", str(tmp_path / "missing" / "stats.jsonl")],
                   duration=0.2)
    assert root.state == nubelo.State.UNINITIALIZED
