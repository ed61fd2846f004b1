"""Frames arrive as NumPy arrays over their pool block: no copy, and the block lives
exactly as long as the arrays over it."""
import gc

import numpy as np

import nubelo
from conftest import wait_for


def locked(address):
    return [locked for (start, _, locked) in nubelo.pool_blocks() if start == address]


def test_frame_shares_its_pool_block():
    root = nubelo.build_pipeline("src=pipeline.FrameSource rate=200 width=32 height=16")
    frames = []
    with root.output("src.frames").subscribe(frames.append):
        root.start()
        wait_for(lambda: len(frames) >= 3)
        root.stop()
    frame = frames[1]
    pixels = frame.pixels
    assert pixels.shape == (16, 32) and pixels.dtype == np.uint8
    assert not pixels.flags.writeable and not pixels.flags.owndata
    assert frame.width == 32 and frame.height == 16 and frame.index == 1
    assert frame.timestamp_us > 0 and len(frame.rotation) == 3
    address = pixels.__array_interface__["data"][0]
    assert locked(address) == [True]  # the array's data is the block itself
    view = pixels[2:4]  # a view keeps the block too
    del frames, frame, pixels
    gc.collect()
    assert locked(address) == [True]
    assert view.base is not None and int(view.sum()) >= 0
    del view
    gc.collect()
    assert locked(address) == [False]


def test_frame_sent_from_python_reaches_the_tree():
    root = nubelo.build_pipeline("rot=pipeline.Rotator")
    poses = []
    root.output("rot.poses").subscribe(poses.append)
    pixels = np.full((4, 6), 9, dtype=np.uint8)
    root.input("rot.frames").send(nubelo.Frame(pixels, index=5, rotation=(0.0, 0.0, np.pi / 2)))
    assert len(poses) == 1
    pose = poses[0]
    assert pose.index == 5 and abs(pose.angle_deg - 90.0) < 1e-6 and pose.mean_pixel == 9
    back = root.input("rot.frames").last_message()
    assert back.pixels.shape == (4, 6) and int(back.pixels[0, 0]) == 9
    assert back.pixels.__array_interface__["data"][0] != pixels.__array_interface__["data"][0]
