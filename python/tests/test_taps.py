"""Taps on outputs and sends into the tree, from Python and from C++ threads."""
import subprocess
import sys
import threading
import traceback
import weakref

import pytest

import nubelo
from conftest import wait_for


def test_sends_and_taps_of_builtin_types(echo):
    got = []
    with echo.outputs["out"].subscribe(got.append) as tap:
        echo.inputs["in"].send(2.5)  # the input echoes it on "out"
        echo.outputs["out"].send(7)
        assert tap.connected
    assert not tap.connected
    echo.outputs["out"].send(1.0)  # after the tap ended
    assert got == [2.5, 7.0]
    vectors = []
    echo.outputs["vout"].subscribe(vectors.append)
    echo.inputs["vin"].send([1, 2.5])
    assert vectors == [[1.0, 2.5]]
    echo.inputs["text"].send("hello")
    assert echo.inputs["text"].last_message() == "hello"
    assert echo.inputs["text"].message_count == 1
    for port, value in [(echo.inputs["in"], "x"), (echo.inputs["vin"], 3),
                        (echo.inputs["text"], 4)]:
        with pytest.raises(TypeError):
            port.send(value)


def test_type_without_converter_is_refused_at_subscribe(echo):
    with pytest.raises(TypeError, match="pytest_nodes::Opaque"):
        echo.outputs["opaque"].subscribe(print)
    with pytest.raises(TypeError, match="pytest_nodes::Opaque"):
        echo.outputs["opaque"].send(1)
    assert echo.outputs["opaque"].subscriber_count == 0


def test_raising_subscriber_is_reported_and_delivery_goes_on(echo, capfd, monkeypatch):
    seen = []

    def picky(value):
        seen.append(value)
        if value == 2:
            raise ValueError("two is bad")

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    after = []
    echo.outputs["out"].subscribe(picky)
    echo.outputs["out"].subscribe(after.append)
    for value in (1, 2, 3):
        echo.inputs["in"].send(value)
    assert seen == [1.0, 2.0, 3.0] and after == [1.0, 2.0, 3.0]
    assert "Output out: Exception occured: ValueError: two is bad" in capfd.readouterr().out
    # Python's hook has it too, with the place it was raised
    [report] = unraisable
    assert report.exc_type is ValueError and str(report.exc_value) == "two is bad"
    assert report.object is picky
    assert traceback.extract_tb(report.exc_traceback)[-1].name == "picky"


def test_raising_tap_on_a_cpp_thread_reaches_unraisablehook(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook",
                        lambda report: reports.append((report.exc_type, threading.get_ident())))
    root = nubelo.build_pipeline("src=pipeline.FrameSource rate=1000 width=4 height=4")

    def bad(frame):
        raise KeyError(frame.index)

    with root.output("src.frames").subscribe(bad):
        root.start()
        wait_for(lambda: len(reports) >= 3)
        root.stop()
    assert {kind for kind, _ in reports} == {KeyError}
    assert threading.get_ident() not in {thread for _, thread in reports}


def test_dropping_the_last_handle_inside_its_own_tap_frees_the_tree_afterwards():
    # The tap runs on the source's thread, under the output's lock: the tree cannot be
    # destroyed there.
    holder = [nubelo.build_pipeline("src=pipeline.FrameSource rate=1000 width=4 height=4 "
                                    "! q=pipeline.FrameQueue")]
    seen = []

    def drop(frame):
        seen.append(frame.index)
        holder.clear()

    holder[0].output("src.frames").subscribe(drop)
    holder[0].start()
    released = weakref.ref(drop)
    del drop
    # the tap's function goes with the tree's output
    wait_for(lambda: released() is None)
    assert seen and not holder


def test_tap_from_cpp_thread_under_load():
    # The source's own thread sends; the tap and the queue see every frame once.
    root = nubelo.build_pipeline("src=pipeline.FrameSource rate=1000 width=8 height=4 "
                                 "! q=pipeline.FrameQueue capacity=1000000")
    counts = {"frames": 0, "raised": 0}
    threads = set()

    def tap(frame):
        counts["frames"] += 1
        threads.add(threading.get_ident())
        if frame.index % 50 == 0:
            counts["raised"] += 1
            raise RuntimeError("every 50th")

    handle = root.output("src.frames").subscribe(tap)
    root.start()
    # The main thread keeps taking the GIL while the source's thread wants it.
    wait_for(lambda: sum(range(2000)) > 0 and counts["frames"] >= 300)
    root.stop()
    received = root["q"].properties["received"].value
    assert counts["frames"] == received >= 300
    assert counts["raised"] >= 1
    assert threading.get_ident() not in threads
    handle.disconnect()
    root.start()
    wait_for(lambda: root["q"].properties["received"].value > 0)
    root.stop()
    assert counts["frames"] == received  # nothing after disconnect


def test_disconnect_while_sending_and_teardown_with_live_tap():
    root = nubelo.build_pipeline("src=pipeline.FrameSource rate=1000 width=4 height=4")
    seen = []
    taps = [root.output("src.frames").subscribe(seen.append) for _ in range(4)]
    root.start()
    wait_for(lambda: len(seen) >= 40)
    for tap in taps[:2]:
        tap.disconnect()  # while the source's thread delivers
    # the tree goes with the taps still on it, its thread waiting for the GIL
    del root, taps


FIRST_FRAMES = """
import sys, time
import nubelo
nubelo.load_node_libraries()
roots = [nubelo.build_pipeline("src=pipeline.FrameSource rate=1000 width=4 height=4")
         for _ in range(3)]
seen = []
for root in roots:
    root.output("src.frames").subscribe(seen.append)
    root.start()
deadline = time.monotonic() + 30
while len(seen) < 100 and time.monotonic() < deadline:
    time.sleep(0.01)
for root in roots:
    root.stop()
print(len(seen) >= 100)
"""


def test_first_frames_on_several_cpp_threads_at_once():
    # No array made yet in this process: the first ones are made on the sources' threads.
    done = subprocess.run([sys.executable, "-c", FIRST_FRAMES], capture_output=True, text=True,
                          timeout=90)
    assert done.returncode == 0 and done.stdout.startswith("True"), done.stdout + done.stderr


EXIT_WITH_LIVE_TAPS = """
import nubelo
nubelo.load_node_libraries()
root = nubelo.build_pipeline("src=pipeline.FrameSource rate=1000 width=4 height=4 "
                             "! q=pipeline.FrameQueue")
seen = []
root.output("src.frames").subscribe(seen.append)
root.output("q.out").subscribe(lambda frame: seen.append(frame.pixels.sum()))
root.start()
while len(seen) < 50:
    pass
print("leaving", flush=True)
"""


def test_interpreter_exit_with_running_tree_and_live_taps():
    done = subprocess.run([sys.executable, "-c", EXIT_WITH_LIVE_TAPS], capture_output=True,
                          text=True, timeout=90)
    assert done.returncode == 0 and "leaving" in done.stdout, done.stdout + done.stderr


# Scripts whose interpreter exits while daemon threads use the module: each prints
# "leaving" as it does.
DAEMON_PRELUDE = """
import os, threading, time
import nubelo
nubelo.load_node_libraries()
nubelo.load_node_library(os.environ["NB_PYTHON_TEST_NODES"])
root = nubelo.build_pipeline("src=pipeline.FrameSource rate=1000 width=4 height=4")
root.start()
busy = threading.Event()
"""

DAEMON_SCRIPTS = {
    "subscribing": """
out = root.output("src.frames")
def churn():
    while True:
        out.subscribe(lambda frame: None).disconnect()
        busy.set()
""",
    "sending through a tap": """
echo = nubelo.create_node("pytest.Echo")
echo.outputs["out"].subscribe(lambda value: sum(range(100)))
def churn():
    while True:
        echo.inputs["in"].send(1.0)
        busy.set()
""",
    "dropping a tree in its tap": """
def churn():
    while True:
        tree = [nubelo.build_pipeline("src=pipeline.FrameSource rate=1000 width=4 height=4")]
        tree[0].output("src.frames").subscribe(lambda frame: tree.clear())
        tree[0].start()
        busy.set()
        time.sleep(0.001)
""",
}

DAEMON_EPILOGUE = """
for _ in range(3):
    threading.Thread(target=churn, daemon=True).start()
busy.wait(30)
time.sleep(0.05)
print("leaving", flush=True)
"""


@pytest.mark.parametrize("work", DAEMON_SCRIPTS)
def test_interpreter_exit_while_daemon_threads_use_the_module(work):
    script = DAEMON_PRELUDE + DAEMON_SCRIPTS[work] + DAEMON_EPILOGUE
    for _ in range(3):  # the exit races the threads: a few tries
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=90)
        assert done.returncode == 0 and "leaving" in done.stdout, done.stderr[-3000:]
        assert "terminate" not in done.stderr, done.stderr[-3000:]
