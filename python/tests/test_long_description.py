"""Descriptions too long to be a file name are descriptions, not a failed file lookup."""
import pathlib

import nubelo

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "pipeline" / "pipeline.json"


def test_long_line_and_json_text_build():
    label = "x" * 250
    line = ("src=pipeline.FrameSource rate=50 ! rot=pipeline.Rotator ! "
            f"sink=pipeline.Reporter label={label}")
    assert len(line) > 255
    assert nubelo.build_pipeline(line)["sink"].properties["label"].value == label

    text = EXAMPLE.read_text()
    assert len(text) > 255
    root = nubelo.build_pipeline(text)
    assert set(root.children) == {"source", "queue", "rotate", "sink"}
