"""Images arrive as read-only NumPy arrays over their pool block, and an image made from a
NumPy array costs one copy, into a pool block that every receiver then shares."""
import gc

import numpy as np
import pytest

import nubelo

DTYPES = {"U8": np.uint8, "U16": np.uint16, "F32": np.float32}
CODES = {"U8": 0, "U16": 1, "F32": 2}


def locked(address):
    return [locked for (start, _, locked) in nubelo.pool_blocks() if start == address]


def address(array):
    return array.__array_interface__["data"][0]


def pattern(width, height, channels, kind):
    """What pytest.ImageMaker puts in each channel of each pixel."""
    y, x, c = np.meshgrid(np.arange(height), np.arange(width), np.arange(channels),
                          indexing="ij")
    values = (31 * y + 7 * x + c) % 250
    values = {"U8": values, "U16": values * 257, "F32": values / 4}[kind]
    values = values.astype(DTYPES[kind])
    return values[:, :, 0] if channels == 1 else values


def made(width, height, channels, kind, stride):
    """An image made in C++, as a tap receives it."""
    maker = nubelo.create_node("pytest.ImageMaker")
    got = []
    with maker.outputs["out"].subscribe(got.append):
        maker.inputs["make"].send([width, height, channels, CODES[kind], stride])
    assert len(got) == 1
    return got[0]


@pytest.mark.parametrize("width,height,channels,kind,stride", [
    (7, 5, 1, "U8", 7),       # packed grey
    (6, 4, 3, "U8", 20),      # padded colour
    (5, 3, 4, "U16", 48),     # padded, 16-bit
    (4, 6, 2, "F32", 32),     # packed float
    (3, 2, 1, "F32", 16),     # padded grey float
])
def test_an_image_made_in_cpp_is_a_read_only_view_of_its_block(width, height, channels,
                                                               kind, stride):
    image = made(width, height, channels, kind, stride)
    assert (image.width, image.height, image.channels) == (width, height, channels)
    assert (image.pixel_type, image.stride) == (kind, stride)
    assert (image.frame_index, image.timestamp_us) == (width, -height)
    assert image.source == f"maker {channels}"
    pixels = image.pixels
    size = np.dtype(DTYPES[kind]).itemsize
    assert pixels.dtype == DTYPES[kind]
    assert pixels.shape == ((height, width) if channels == 1 else (height, width, channels))
    assert pixels.strides == (stride, channels * size, size)[:pixels.ndim]
    np.testing.assert_array_equal(pixels, pattern(width, height, channels, kind))
    assert not pixels.flags.writeable and not pixels.flags.owndata
    with pytest.raises(ValueError):
        pixels[0, 0] = 1
    assert locked(address(pixels)) == [True]  # the array's data is the block itself
    assert address(image.pixels) == address(pixels)


def test_the_block_goes_back_with_the_image_and_the_last_array_over_it():
    image = made(16, 8, 3, "U8", 48)
    view = image.pixels[2:4, 1:3]  # a view keeps the block too
    start = address(image.pixels)
    del image
    gc.collect()
    assert locked(start) == [True]
    assert int(view.sum()) >= 0
    del view
    gc.collect()
    assert locked(start) == [False]


@pytest.mark.parametrize("what,array", [
    ("C-contiguous colour", np.arange(4 * 6 * 3, dtype=np.uint8).reshape(4, 6, 3)),
    ("every other row and column", np.arange(40 * 30, dtype=np.uint16).reshape(40, 30)[::2, 1::3]),
    ("Fortran order", np.asfortranarray(np.linspace(0, 1, 35, dtype=np.float32).reshape(5, 7))),
    ("big-endian", np.arange(12, dtype=">u2").reshape(3, 4)),
    ("channels reversed", np.arange(5 * 4 * 3, dtype=np.uint8).reshape(5, 4, 3)[:, :, ::-1]),
    ("one channel in three dimensions", np.arange(6, dtype=np.uint8).reshape(2, 3, 1)),
])
def test_an_image_from_numpy_is_one_copy_that_reaches_cpp_uncopied(what, array):
    image = nubelo.Image(array, timestamp_us=99, frame_index=4, source="numpy")
    expected = array[:, :, 0] if array.ndim == 3 and array.shape[2] == 1 else array
    np.testing.assert_array_equal(image.pixels, expected)
    assert image.pixels.dtype == np.dtype(array.dtype.type)  # in the host's byte order
    block = address(image.pixels)
    assert locked(block) == [True] and block != address(array)
    assert image.stride == image.width * image.channels * array.itemsize  # rows packed

    # Sent on an output into a C++ input, which sends it on: the same block throughout.
    root = nubelo.build_pipeline("a=pytest.Echo b=pytest.Echo")
    root.connect("a.iout", "b.iin")
    got = []
    with root.output("b.iout").subscribe(got.append):
        root.output("a.iout").send(image)
        root.input("a.iin").send(array)  # a bare array makes an image too
    assert len(got) == 2
    sent, bare = got
    assert address(sent.pixels) == block
    assert (sent.timestamp_us, sent.frame_index, sent.source) == (99, 4, "numpy")
    np.testing.assert_array_equal(bare.pixels, expected)
    assert address(bare.pixels) not in (block, address(array))
    assert locked(address(bare.pixels)) == [True]


@pytest.mark.parametrize("pixels,error", [
    (np.zeros((4, 4), np.float64), TypeError),
    (np.zeros((4, 4), np.int16), TypeError),
    (np.zeros((4, 4), bool), TypeError),
    ([[1, 2], [3, 4]], TypeError),  # int64 once made an array
    ("pixels", TypeError),
    (np.zeros(16, np.uint8), ValueError),
    (np.zeros((2, 2, 2, 2), np.uint8), ValueError),
    (np.zeros((4, 4, 5), np.uint8), ValueError),
    (np.zeros((0, 4), np.uint8), ValueError),
    (np.zeros((1, 65537), np.uint8), ValueError),
])
def test_arrays_that_make_no_image_are_refused(pixels, error):
    with pytest.raises(error):
        nubelo.Image(pixels)
    echo = nubelo.create_node("pytest.Echo")
    with pytest.raises(error):
        echo.inputs["iin"].send(pixels)
    assert echo.inputs["iin"].message_count == 0


def test_details_can_be_changed_before_a_send():
    image = nubelo.Image(np.ones((2, 2), np.uint8))
    image.source, image.frame_index, image.timestamp_us = "cam\u00e9ra", 2**64 - 1, -5
    echo = nubelo.create_node("pytest.Echo")
    echo.inputs["iin"].send(image)
    back = echo.inputs["iin"].last_message()
    assert (back.source, back.frame_index, back.timestamp_us) == ("cam\u00e9ra", 2**64 - 1, -5)
    assert repr(back) == "<nubelo.Image 18446744073709551615 2x2x1 U8>"
