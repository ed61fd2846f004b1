"""Statistics of a running tree from Python: the snapshot as plain dicts, and latency."""
import math
import time

import numpy
import pytest

import nubelo

from conftest import wait_for


def assert_plain(value, where="stats"):
    """Only what json.dumps takes: dicts with str keys, lists, str, int, float, bool."""
    if isinstance(value, dict):
        for key, item in value.items():
            assert type(key) is str, where
            assert_plain(item, f"{where}[{key!r}]")
    elif isinstance(value, list):
        for i, item in enumerate(value):
            assert_plain(item, f"{where}[{i}]")
    else:
        assert type(value) in (str, int, float, bool), (where, type(value))


def by_path(stats):
    return {p["path"]: p for p in stats["ports"]}


def test_a_fan_out_counted_exactly_as_plain_dicts():
    root = nubelo.create_plain_node()
    for name in ("a", "b", "c"):
        root.add_node(name, nubelo.create_node("pytest.Echo"))
    joints = [root.connect("a.out", "b.in"), root.connect("a.out", "c.in")]
    first = root.stats()
    source = root.input("a.in")
    for i in range(10):
        source.send(float(i))  # a direct call: a.in counts no delivery, a.out ten sends
    stats = nubelo.collect_stats(root, window=0.5)
    assert_plain(stats)

    assert [n["path"] for n in stats["nodes"]] == ["", "a", "b", "c"]
    assert stats["nodes"][1]["type_name"] == "pytest.Echo"
    assert stats["latency_tracing"] is False
    assert stats["time_us"] >= first["time_us"]
    ports = by_path(stats)
    out, b = ports["a.out"], ports["b.in"]
    assert (out["kind"], out["node"], out["name"], out["message_type"]) == (
        "output", "a", "out", "double")
    assert "joints" not in out and "latency" not in out
    assert (out["messages"], ports["a.in"]["messages"], b["messages"]) == (10, 0, 10)
    assert [(j["from"], j["messages"]) for j in b["joints"]] == [("a.out", 10)]
    assert b["busy_samples"] >= 1 and b["latency"]["count"] == 0
    # Rates come from two snapshots: none on the first, the ten sends on the second.
    assert by_path(first)["a.out"]["rate"] == 0
    assert out["rate"] > 0 and out["window_seconds"] > 0
    assert out["last_message_us"] >= first["time_us"]
    for joint in joints:
        joint.disconnect()


def test_ages_behind_a_queue_count_from_the_frames_own_stamps():
    root = nubelo.build_pipeline(
        "src=pipeline.FrameSource ! q=pipeline.FrameQueue capacity=100 ! "
        "r=pipeline.FrameQueue capacity=100")
    nubelo.set_latency_tracing(root, True)
    assert nubelo.latency_tracing(root["r"])
    root["q"].start()  # the source stays idle: Python sends on its output
    root["r"].start()
    out = root.output("src.frames")
    age_us = 5000
    for i in range(20):
        now_us = time.time_ns() // 1000
        out.send(nubelo.Frame(numpy.zeros((2, 2), numpy.uint8), index=i,
                              timestamp_us=now_us - age_us))
    wait_for(lambda: root["q"].properties["sent"].value == 20)
    stats = root.stats()
    assert stats["latency_tracing"] is True
    latency = by_path(stats)["r.in"]["latency"]
    assert latency["count"] == 20
    assert age_us <= latency["p50_us"] <= latency["p99_us"] <= latency["max_us"]
    counters = {n["path"]: n["counters"] for n in stats["nodes"]}["q"]
    assert counters == {"dropped": 0, "level": 0, "received": 20, "sent": 20}
    root["r"].stop()
    root["q"].stop()


@pytest.mark.parametrize("window", [0, -1, math.nan, math.inf, 1e300])
def test_a_window_that_is_no_length_of_time_is_refused(window):
    with pytest.raises(ValueError, match="window"):
        nubelo.create_plain_node().stats(window)
