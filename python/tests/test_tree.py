"""Building and walking trees, properties, and errors mapped to Python exceptions."""
import gc
import json

import pytest

import nubelo

LINE = "src=pipeline.FrameSource rate=50 ! rot=pipeline.Rotator ! sink=pipeline.Reporter"


def test_types_and_creation():
    types = nubelo.node_types()
    assert {"pipeline.FrameSource", "pipeline.Pipeline", "pytest.Echo"} <= set(types)
    assert nubelo.library_of("pipeline.FrameSource").endswith(".so")
    node = nubelo.create_node("pipeline.Pipeline")
    assert node.type_name == "pipeline.Pipeline" and node.parent is None
    assert set(node.children) == {"source", "queue", "rotate", "sink"}
    assert nubelo.load_node_library(nubelo.library_of("pipeline.FrameSource")) is False


def test_walk_by_path_and_mappings():
    root = nubelo.build_pipeline(LINE)
    src = root["src"]
    assert src.path == "src" and src.parent.path == ""
    assert root.output("src.frames").message_type == "pipeline::Frame"
    assert root.input("rot.frames").path == "rot.frames"
    assert list(src.outputs) == ["frames"] and len(src.inputs) == 0
    assert "rate" in src.properties and "nope" not in src.properties
    assert src.properties["rate"].value == 50.0
    assert dict(src.properties.items()).keys() == {"height", "rate", "width"}
    assert "src" in root and "src.nope" not in root


def test_reprs_name_the_view_and_keep_details_inside():
    src = nubelo.build_pipeline(LINE)["src"]
    node = "<nubelo.Node src (pipeline.FrameSource)>"
    assert repr(src) == node
    assert repr(src.properties["rate"]) == "<nubelo.Property src.rate = 50>"
    cases = [(src.children, "children", []), (src.inputs, "inputs", []),
             (src.outputs, "outputs", ["frames"]),
             (src.properties, "properties", ["height", "rate", "width"]),
             (src.methods, "methods", [])]
    for view, name, keys in cases:
        assert repr(view) == f"<nubelo.ChildMap {name} of {node}: {keys}>"


def test_properties_text_and_value(echo):
    props = echo.properties
    cases = [("flag", False, True, "true"), ("count", 3, -4, "-4"), ("size", 7, 9, "9"),
             ("gain", 1.5, 0.25, "0.25"), ("label", "echo", "x y", "x y")]
    for name, initial, new, text in cases:
        prop = props[name]
        assert prop.value == initial and type(prop.value) is type(initial), name
        prop.value = new
        assert prop.value == new and prop.text == text, name
        prop.reset()
        assert prop.value == initial, name
    props["gain"].value = 2  # an int is a fine float
    assert props["gain"].value == 2.0
    props["count"].text = "12"
    assert props["count"].value == 12


def test_publish_and_connect():
    root = nubelo.create_plain_node()
    src = root.add_node("src", nubelo.create_node("pipeline.FrameSource"))
    root.add_node("rot", nubelo.create_node("pipeline.Rotator"))
    root.publish_child_properties("src", "source_", names={"rate"})
    assert list(root.properties) == ["source_rate"]
    root.properties["source_rate"].value = 75
    assert src.properties["rate"].value == 75.0
    joint = root.connect("src.frames", "rot.frames")
    assert root.output("src.frames").subscriber_count == 1
    joint.disconnect()
    assert root.output("src.frames").subscriber_count == 0
    nubelo.connect(src.outputs["frames"], root.input("rot.frames"))
    assert "src -> rot" in root.write_dot() or "->" in root.write_dot()
    assert "node src" in root.print_tree() and "property source_rate" in root.print_tree()
    described = json.loads(root.describe())
    assert {n for n in described["nodes"]} >= {"src", "rot"}


def test_publish_takes_any_iterable_of_names():
    iterables = [["rate"], ("rate",), {"rate"}, frozenset({"rate"}), (n for n in ["rate"]),
                 {"rate": 1}.keys(), iter(["rate"])]
    for names in iterables:
        root = nubelo.create_plain_node()
        root.add_node("src", nubelo.create_node("pipeline.FrameSource"))
        root.publish_child_properties("src", "s_", names=names)
        assert list(root.properties) == ["s_rate"], names
    root.publish_child_properties("src", "all_but_rate_", names=["rate"], exclude=True)
    assert "all_but_rate_width" in root.properties
    assert "all_but_rate_rate" not in root.properties
    # a str is one name's letters, not a list of names; every item must be a str
    for names in ["rate", ["rate", 1], [b"rate"], 5]:
        with pytest.raises(TypeError):
            root.publish_child_properties("src", "bad_", names=names)
    assert not any(name.startswith("bad_") for name in root.properties)


def test_errors_map_to_python_exceptions(echo):
    root = nubelo.build_pipeline(LINE)
    cases = [
        (KeyError, lambda: root["nope"]),
        (KeyError, lambda: root["src.nope"]),
        (KeyError, lambda: root.output("src.nope")),
        (KeyError, lambda: root.properties["nope"]),
        (KeyError, lambda: nubelo.create_node("no.Such")),
        (KeyError, lambda: nubelo.library_of("no.Such")),
        (ValueError, lambda: nubelo.build_pipeline("src=no.Such")),
        (ValueError, lambda: nubelo.build_pipeline("src=pipeline.FrameSource rate=fast")),
        (ValueError, lambda: nubelo.build_pipeline("{ not json")),
        (ValueError, lambda: setattr(echo.properties["size"], "value", -1)),
        (ValueError, lambda: setattr(echo.properties["count"], "text", "many")),
        (TypeError, lambda: setattr(echo.properties["count"], "value", "3")),
        (TypeError, lambda: setattr(echo.properties["flag"], "value", 1)),
        (ValueError, lambda: root.connect("src.frames", "sink.poses")),
        (RuntimeError, lambda: root.add_node("src", nubelo.create_node("pipeline.Rotator"))),
        (RuntimeError, lambda: nubelo.load_node_library("/nonexistent/libx.so")),
    ]
    for error, call in cases:
        with pytest.raises(error):
            call()
    # a refused value keeps the old one
    assert echo.properties["size"].value == 7 and echo.properties["count"].value == 3
    queue = nubelo.create_node("pipeline.FrameQueue")
    with pytest.raises(TypeError, match="no Python value"):
        queue.properties["policy"].value
    assert queue.properties["policy"].text == "block"


def test_lifecycle_and_refusals():
    root = nubelo.build_pipeline("src=pipeline.FrameSource rate=50")
    assert root.state == nubelo.State.UNINITIALIZED
    root.init()
    assert root.state == nubelo.State.IDLE
    root.start()
    assert root.state == nubelo.State.RUNNING
    root.stop()
    root.deinit()
    assert root.state == nubelo.State.UNINITIALIZED
    bad = nubelo.build_pipeline("src=pipeline.FrameSource rate=50")
    rate = bad["src"].properties["rate"]
    refusal = r'^property src.rate: "0.0" is not allowed \(0.01 to 1000\)$'
    with pytest.raises(ValueError, match=refusal):
        rate.value = 0  # out of range: refused by the descriptor, the value stays
    assert rate.value == 50.0


def test_handles_keep_their_tree_alive():
    prop = nubelo.build_pipeline(LINE)["src"].properties["rate"]
    out = nubelo.build_pipeline(LINE).output("rot.poses")
    gc.collect()
    assert prop.value == 50.0 and prop.path == "src.rate"
    assert out.message_type == "pipeline::Pose"
    child = nubelo.create_node("pipeline.Rotator")
    parent = nubelo.create_plain_node()
    parent.add_node("r", child)
    del parent
    gc.collect()
    assert child.parent is not None and child.path == "r"
    with pytest.raises(ValueError):  # a node inside a tree is not a root of its own
        nubelo.create_plain_node().add_node("again", child)


def test_run_refuses_what_it_cannot_take(tmp_path):
    root = nubelo.build_pipeline("src=pipeline.FrameSource")
    with pytest.raises(ValueError, match="root"):
        nubelo.run(root["src"], duration=0.1)
    with pytest.raises(ValueError, match="duration"):
        nubelo.run(root, duration=-1)
    nubelo.run(root, argv=["--src.rate", "80"], config=tmp_path / "c.json", duration=0.2)
    assert root["src"].properties["rate"].value == 80.0
    assert (tmp_path / "c.json").exists()
    with pytest.raises(ValueError, match="run already"):
        nubelo.run(root, duration=0.1)
    other = nubelo.build_pipeline("src=pipeline.FrameSource")
    prop = other["src"].properties["rate"]
    with pytest.raises(ValueError, match="src.rate"):
        nubelo.run(other, argv=["--src.rate", "fast"])
    with pytest.raises(RuntimeError, match="destroyed"):
        prop.value


def test_descriptors_and_changes_while_running():
    root = nubelo.build_pipeline("src=pipeline.FrameSource rate=50 ! q=pipeline.FrameQueue")
    rate, capacity = root.property("src.rate"), root.property("q.capacity")
    assert rate.descriptor == {
        "minimum": 0.01, "maximum": 1000.0, "step": None, "choices": [],
        "read_only": False, "changeable_while_running": True, "allowed": "0.01 to 1000"}
    policy = root.property("q.policy").descriptor
    assert policy["choices"] == ["block", "drop-oldest", "drop-newest"]
    assert root.property("q.sent").read_only and not rate.read_only
    line = 'property q.capacity: "0" is not allowed (1 to 1048576)'
    for write in (lambda: setattr(capacity, "value", 0), lambda: setattr(capacity, "text", "0")):
        with pytest.raises(ValueError) as refused:
            write()
        assert str(refused.value) == line  # the same line as every other way in
    assert root.request_change("q.capacity", "0") == line and capacity.value == 8
    with pytest.raises(ValueError, match="^property q.sent is read-only$"):
        root.property("q.sent").text = "3"
    root.start()
    try:
        assert root.request_change("src.rate", "60") is None and rate.value == 60.0
        assert root.request_change("q.capacity", "4") == (
            'property q.capacity: "4" is not allowed (changes only while the node is stopped)')
    finally:
        root.stop()
    assert capacity.value == 8 and root.request_change("q.capacity", "4") is None
