"""A peer of the bridge written from docs/wire.md alone, with Debian's python3-zmq.

    net_wire_peer.py NUBELO_LAUNCH WIRE_MD WORK_DIR

Runs one nubelo-launch whose subscribers connect to this peer's publishing socket and
hand every message to a publisher that connects back to this peer's receiving socket: a
relay for each built-in type, images of each element type and the example's frame, and
one through a crop, whose result the peer works out from the page. The peer sends frames encoded as
the page says and checks that what comes back holds the same values and origin time, in
frames laid out as the page says; one relay gets frames of the first layout, without an
origin time. Frames the page says a subscriber rejects are sent to subscribers of their
own, and each must be reported as rejected. Every wait is bounded.
"""
import math
import os
import re
import struct
import subprocess
import sys
import time

import zmq

MAGIC = b"nbm"
FORMAT = 2
# Codec version, run, sequence, payload size, origin time; the first layout (format 1)
# ends at the payload size.
HEAD_TAIL = struct.Struct("<IQQQq")
FIRST_HEAD_TAIL = struct.Struct("<IQQQ")


def frame(topic, type_name, payload, run, sequence, version=1, size=None, fmt=FORMAT,
          origin=0):
    """The first part: topic, zero byte, magic, format byte, name length, name, the tail."""
    name = type_name.encode()
    size = len(payload) if size is None else size
    tail = (FIRST_HEAD_TAIL.pack(version, run, sequence, size) if fmt == 1 else
            HEAD_TAIL.pack(version, run, sequence, size, origin))
    return topic.encode() + b"\0" + MAGIC + bytes([fmt, len(name)]) + name + tail


def parse(parts):
    """(topic, type name, codec version, run, sequence, origin, payload) of a received
    frame."""
    first = parts[0]
    zero = first.index(b"\0")
    topic, at = first[:zero].decode(), zero + 1
    assert first[at:at + 3] == MAGIC and first[at + 3] == FORMAT, first[:64]
    n = first[at + 4]
    at += 5
    type_name = first[at:at + n].decode()
    at += n
    version, run, sequence, size, origin = HEAD_TAIL.unpack_from(first, at)
    payload = first[at + HEAD_TAIL.size:] + b"".join(parts[1:])
    assert len(payload) == size, (topic, len(payload), size)
    return topic, type_name, version, run, sequence, origin, payload


def frame_payload(index, timestamp, width, height, rotation, pixels):
    return struct.pack("<Qqii3d", index, timestamp, width, height, *rotation) + pixels


IMAGE_FIELDS = struct.Struct("<iiiIQqQI")  # W, H, C, element type, stride, time, index, L
ELEMENT = {0: "B", 1: "H", 2: "f"}  # struct's format of each element type


def image_payload(width, height, channels, kind, stride, timestamp, index, name, rows):
    """The fields, the name, then `rows`: R x H bytes, padding included."""
    name = name.encode()
    return IMAGE_FIELDS.pack(width, height, channels, kind, stride, timestamp, index,
                             len(name)) + name + rows


def pattern_rows(width, height, channels, kind, stride):
    """Rows of elements that tell every pixel and channel apart, and padding of 0xEE."""
    code = ELEMENT[kind]
    row = width * channels * struct.calcsize(code)
    out = b""
    for y in range(height):
        values = [(y * 31 + x * 7 + c) % 250 for x in range(width) for c in range(channels)]
        if code == "f":
            values = [v / 4 - 10 for v in values]
        elif code == "H":
            values = [v * 257 + 1 for v in values]
        out += struct.pack(f"<{len(values)}{code}", *values) + b"\xee" * (stride - row)
    return out


def crop_rows(rows, stride, channels, kind, x, y, width, height):
    """What a crop of `rows` to `width` x `height` at (x, y) holds, packed."""
    pixel = channels * struct.calcsize(ELEMENT[kind])
    return b"".join(rows[(y + r) * stride + x * pixel:][:width * pixel] for r in range(height))


def image_of(width, height, channels, kind, stride, name):
    rows = pattern_rows(width, height, channels, kind, stride)
    return image_payload(width, height, channels, kind, stride, -77, 41, name, rows)


# Relays: topic -> (node type's NAME, type name, payload, how the peer splits the payload).
BIG = bytes(i % 251 for i in range(10000))
PIXELS = bytes((3 * i) % 256 for i in range(100 * 100))
CAMERA = "cam\u00e9ra:0"
IMAGE = image_of(100, 40, 3, 0, 304, CAMERA)  # 8-bit rows padded by 4 bytes: lent
RELAYS = {
    "string": ("net.String", "std::string", "h\u00e9llo\0wire".encode(), []),
    "bigstring": ("net.String", "std::string", BIG, [1, 4000, 9999]),
    "emptystring": ("net.String", "std::string", b"", []),
    "bool": ("net.Bool", "bool", b"\x01", []),
    "int": ("net.Int", "int", struct.pack("<i", -123456789), []),
    "int64": ("net.Int64", "long long", struct.pack("<q", -(2**40) - 5), []),
    "uint64": ("net.UInt64", "unsigned long long", struct.pack("<Q", 0xFEDCBA9876543210), []),
    "float": ("net.Float", "float", struct.pack("<f", 1.5), []),
    "double": ("net.Double", "double", struct.pack("<d", math.pi), [3]),
    "intvector": ("net.IntVector", "std::vector<int>", struct.pack("<3i", 1, -2, 2**31 - 1), []),
    "floatvector": ("net.FloatVector", "std::vector<float>", struct.pack("<2f", 0.25, -8), []),
    "doublevector": ("net.DoubleVector", "std::vector<double>",
                     struct.pack("<3d", 1.0, -0.5, 1e300), []),
    "emptyvector": ("net.DoubleVector", "std::vector<double>", b"", []),
    "frame": ("pipeline.Frame", "pipeline::Frame",
              frame_payload(7, 123456, 100, 100, (0.1, 0.2, 0.3), PIXELS), [40]),
    "image": ("net.Image", "nb::Image", IMAGE, [20, 3000]),
    "image16": ("net.Image", "nb::Image", image_of(5, 3, 1, 1, 10, ""), []),
    "imagefloat": ("net.Image", "nb::Image", image_of(3, 2, 4, 2, 52, "f"), []),
    "imagecrop": ("net.Image", "nb::Image", image_of(20, 12, 3, 1, 130, "c"), []),
    "firstlayout": ("net.Double", "double", struct.pack("<d", -2.5), []),
}
# The origin time the peer sends with each relay's frames, and what comes back: the
# payload's own time stamp, for the types that carry one; 0 for frames of the first layout.
ORIGIN = {topic: 1767225600000000 + 1000 * i for i, topic in enumerate(RELAYS)}
FIRST_LAYOUT = {"firstlayout"}
STAMPED = {"frame": 123456, "image": -77, "image16": -77, "imagefloat": -77, "imagecrop": -77}
# Payload bytes that the bridge's publisher sends in the first part, before a lent block.
LENT_AFTER = {"frame": 48, "image": IMAGE_FIELDS.size + len(CAMERA.encode())}

# Relays through a node between subscriber and publisher: topic -> (node, payload expected).
CROP = (7, 5, 10, 6)  # x, y, width, height
THROUGH = {
    "imagecrop": ("cv.Crop x=%d y=%d width=%d height=%d" % CROP,
                  image_payload(10, 6, 3, 1, 60, -77, 41, "c",
                                crop_rows(pattern_rows(20, 12, 3, 1, 130), 130, 3, 1, *CROP))),
}

# Frames a subscriber rejects: topic -> (subscriber type, first part, more parts, report).
RUN = 0x0102030405060708
REJECTS = {
    "badversion": ("net.DoubleSubscriber",
                   frame("badversion", "double", b"\0" * 8, RUN, 0, version=2) + b"\0" * 8,
                   "another version"),
    "badtype": ("net.DoubleSubscriber",
                frame("badtype", "float", b"\0" * 4, RUN, 0) + b"\0" * 4, "another type"),
    "badformat": ("net.DoubleSubscriber",
                  frame("badformat", "double", b"\0" * 8, RUN, 0, fmt=3) + b"\0" * 8, "garbage"),
    "badsize": ("net.DoubleSubscriber",
                frame("badsize", "double", b"\0" * 7, RUN, 0, size=8) + b"\0" * 7,
                "truncated payload"),
    "badbool": ("net.BoolSubscriber", frame("badbool", "bool", b"\x02", RUN, 0) + b"\x02",
                "bad payload"),
    "badvector": ("net.DoubleVectorSubscriber",
                  frame("badvector", "std::vector<double>", b"\0" * 12, RUN, 0) + b"\0" * 12,
                  "bad payload"),

    "badimage": ("net.ImageSubscriber",
                 frame("badimage", "nb::Image", IMAGE[:-1], RUN, 0) + IMAGE[:-1], "bad payload"),
}
# 65536 x 65536 x 4 floats announced in a few bytes: rejected, not allocated.
HUGE = image_payload(65536, 65536, 4, 2, 65536 * 16, 0, 0, "", b"")
REJECTS["hugeimage"] = ("net.ImageSubscriber", frame("hugeimage", "nb::Image", HUGE, RUN, 0) + HUGE,
                        "bad payload")


def check_example(wire_md):
    """The page's example frame is what this peer makes of its values."""
    text = open(wire_md, encoding="utf-8").read()
    dump = re.search(r"```text\n(0000  .*?)```", text, re.S).group(1)
    shown = bytes.fromhex("".join(line[6:53] for line in dump.splitlines()))
    made = (frame("t", "double", struct.pack("<d", 1.5), RUN, 5, origin=1767225600000000) +
            struct.pack("<d", 1.5))
    assert shown == made, (shown.hex(), made.hex())


def launch_line(sending, receiving):
    nodes = []
    for i, (topic, (name, _, _, _)) in enumerate(RELAYS.items()):
        middle = f"c{i}={THROUGH[topic][0]} ! " if topic in THROUGH else ""
        nodes.append(f"s{i}={name}Subscriber endpoint={sending} topic={topic} ! {middle}"
                     f"p{i}={name}Publisher endpoint={receiving} bind=false topic={topic}")
    for topic, (subscriber, _, _) in REJECTS.items():
        nodes.append(f"{topic}={subscriber} endpoint={sending} topic={topic}")
    return " ".join(nodes)


def main():
    launch, wire_md, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    check_example(wire_md)
    context = zmq.Context()
    # XPUB: a publishing socket that also tells which subscriptions arrived.
    out = context.socket(zmq.XPUB)
    back = context.socket(zmq.SUB)
    for s in (out, back):
        s.setsockopt(zmq.LINGER, 0)
    sending = "tcp://127.0.0.1:%d" % out.bind_to_random_port("tcp://127.0.0.1")
    receiving = "tcp://127.0.0.1:%d" % back.bind_to_random_port("tcp://127.0.0.1")
    back.setsockopt(zmq.SUBSCRIBE, b"")

    log = open(f"{work}/launch.txt", "wb")
    proc = subprocess.Popen([launch, launch_line(sending, receiving), "--duration", "60"],
                            stdout=log, stderr=subprocess.STDOUT)
    ok = False
    try:
        deadline = time.monotonic() + 60
        # Each subscriber subscribes to its topic and a zero byte.
        wanted = {b"\x01" + t.encode() + b"\0" for t in list(RELAYS) + list(REJECTS)}
        while wanted and time.monotonic() < deadline:
            if out.poll(100):
                wanted.discard(out.recv())
        assert not wanted, f"subscriptions never arrived: {sorted(wanted)}"

        for topic, (_, first, _) in REJECTS.items():
            out.send(first)

        # A publisher drops what it sends before this peer's subscription reaches it, so
        # the peer sends again, numbering its frames 0, 1, 2..., until every relay has
        # sent three frames back.
        got = {topic: [] for topic in RELAYS}
        sequence = 0
        next_send = 0.0
        while any(len(g) < 3 for g in got.values()):
            assert time.monotonic() < deadline, {t: len(g) for t, g in got.items()}
            if time.monotonic() >= next_send:
                for topic, (_, type_name, payload, cuts) in RELAYS.items():
                    pieces = [payload[a:b] for a, b in zip([0] + cuts, cuts + [len(payload)])]
                    fmt = 1 if topic in FIRST_LAYOUT else FORMAT
                    head = frame(topic, type_name, payload, RUN, sequence, fmt=fmt,
                                 origin=ORIGIN[topic])
                    out.send_multipart([head + pieces[0]] + pieces[1:])
                sequence += 1
                next_send = time.monotonic() + 0.02
            if back.poll(5):
                parts = back.recv_multipart()
                topic = parse(parts)[0]
                got[topic].append(parts)

        runs = set()
        for topic, (_, type_name, payload, _) in RELAYS.items():
            frames = [parse(parts) for parts in got[topic]]
            origin = 0 if topic in FIRST_LAYOUT else STAMPED.get(topic, ORIGIN[topic])
            for (t, name, version, run, seq, sent_origin, data), parts in zip(frames, got[topic]):
                assert (t, name, version) == (topic, type_name, 1), (t, name, version)
                assert sent_origin == origin, (topic, sent_origin, origin)
                wanted = THROUGH[topic][1] if topic in THROUGH else payload
                assert data == wanted, (topic, data[:60], wanted[:60])
                # A lent block comes as a part of its own, after the head and the bytes
                # before it; payloads of 8192 bytes or more thus come as the head alone,
                # then the bytes.
                head = 6 + len(t.encode()) + len(name.encode()) + HEAD_TAIL.size
                if topic in LENT_AFTER:
                    assert [len(p) for p in parts] == [head + LENT_AFTER[topic],
                                                       len(data) - LENT_AFTER[topic]], topic
                elif len(data) >= 8192:
                    assert len(parts) == 2 and len(parts[0]) == head, topic
                else:
                    assert len(parts) == 1, (topic, len(parts))
            seqs = [f[4] for f in frames]
            assert seqs == list(range(seqs[0], seqs[0] + len(seqs))), (topic, seqs)
            assert len({f[3] for f in frames}) == 1, topic
            runs.add(frames[0][3])
        assert len(runs) == len(RELAYS), "publishers shared a run"

        # Rejections are reported at once, the first of each subscriber.
        text = ""
        while time.monotonic() < deadline:
            text = open(f"{work}/launch.txt", encoding="utf-8", errors="replace").read()
            if all(f"{topic}: rejected a frame ({why}" in text
                   for topic, (_, _, why) in REJECTS.items()):
                break
            time.sleep(0.05)
        for topic, (_, _, why) in REJECTS.items():
            assert f"{topic}: rejected a frame ({why}" in text, (topic, why, text)
        assert not re.search(r"^[spc]\d+: ", text, re.M), text
        ok = True
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
        out.close()
        back.close()
        context.term()
        if not ok:
            sys.stdout.write(open(f"{work}/launch.txt", errors="replace").read())
    assert proc.returncode == 0, proc.returncode
    print("the peer and the bridge agree on every frame")


if __name__ == "__main__":
    main()
