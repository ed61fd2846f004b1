"""Build, inspect, run and tap trees of nubelo nodes from Python.

>>> import nubelo
>>> loaded, failures = nubelo.load_node_libraries()
>>> root = nubelo.build_pipeline("src=pipeline.FrameSource rate=60 ! q=pipeline.FrameQueue")
>>> root.children
<nubelo.ChildMap children of <nubelo.Node (root)>: ['q', 'src']>
>>> root["src"].properties["rate"].value
60.0
>>> root["src"].properties["rate"].value = 30
>>> root.output("src.frames").message_type
'pipeline::Frame'

A tap calls a Python function with every message that an output sends:

>>> import numpy
>>> frames = []
>>> out = root.output("src.frames")
>>> with out.subscribe(frames.append):
...     out.send(nubelo.Frame(numpy.zeros((4, 8), numpy.uint8), index=7))
>>> frames
[<nubelo.Frame 7 8x4>]
>>> frames[0].pixels.shape
(4, 8)
>>> root["q"].properties["received"].value
1

Handles keep their tree alive; calls that wait or run the tree release the GIL. See
docs/python.md.
"""

import atexit as _atexit
from collections.abc import Iterator as _Iterator, Mapping as _Mapping

from ._nubelo import (  # noqa: F401
    Connection,
    Frame,
    Image,
    Input,
    Method,
    Node,
    Output,
    Pose,
    Property,
    State,
    Tap,
    build_pipeline,
    collect_stats,
    connect,
    converter_types,
    create_node,
    create_plain_node,
    latency_tracing,
    library_of,
    load_node_libraries,
    load_node_library,
    node_types,
    pool_blocks,
    run,
    set_latency_tracing,
)
from . import _nubelo


class ChildMap(_Mapping):
    """A live, read-only mapping of one kind of a node's own children, by name."""

    __slots__ = ("_node", "_kind")

    # The Node attribute of each kind, which names the mapping in its repr.
    _VIEWS = {"node": "children", "input": "inputs", "output": "outputs",
              "property": "properties", "method": "methods"}

    def __init__(self, node: Node, kind: str) -> None:
        self._node = node
        self._kind = kind

    def __getitem__(self, name: str):
        return self._node._child(self._kind, name)

    def __iter__(self) -> _Iterator[str]:
        return iter(self._node._names(self._kind))

    def __len__(self) -> int:
        return len(self._node._names(self._kind))

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and name in self._node._names(self._kind)

    def __repr__(self) -> str:
        return f"<nubelo.ChildMap {self._VIEWS[self._kind]} of {self._node!r}: {list(self)}>"


def _view(kind: str, doc: str) -> property:
    return property(lambda self: ChildMap(self, kind), doc=doc)


Node.children = _view("node", "The child nodes by name.")
Node.inputs = _view("input", "The inputs by name.")
Node.outputs = _view("output", "The outputs by name.")
Node.properties = _view("property", "The properties by name (published links included).")
Node.methods = _view("method", "The methods by name.")

# Before the interpreter goes: taps go quiet and every tree's threads stop.
_atexit.register(_nubelo._shutdown)

__all__ = [
    "ChildMap",
    "Connection",
    "Frame",
    "Input",
    "Method",
    "Node",
    "Output",
    "Pose",
    "Property",
    "State",
    "Tap",
    "build_pipeline",
    "collect_stats",
    "connect",
    "converter_types",
    "create_node",
    "create_plain_node",
    "latency_tracing",
    "library_of",
    "load_node_libraries",
    "load_node_library",
    "node_types",
    "pool_blocks",
    "run",
    "set_latency_tracing",
]
