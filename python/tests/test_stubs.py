"""The type stubs name what the module holds, and everything holds a docstring."""
import ast
import inspect
import pathlib

import nubelo
from nubelo import _nubelo

STUB = pathlib.Path(_nubelo.__file__).with_name("_nubelo.pyi")


def stub_names():
    tree = ast.parse(STUB.read_text())
    top, members = set(), {}
    for item in tree.body:
        if isinstance(item, ast.ClassDef):
            top.add(item.name)
            names = set()
            for member in item.body:
                if isinstance(member, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    names.add(member.name)
                elif isinstance(member, ast.AnnAssign):
                    names.add(member.target.id)
            members[item.name] = names
        elif isinstance(item, ast.FunctionDef):
            top.add(item.name)
    return top, members


def public(names):
    return {n for n in names if not n.startswith("__") and n not in ("_pybind11_conduit_v1_",)}


def test_stub_matches_module():
    top, members = stub_names()
    module_names = {n for n in dir(_nubelo) if not n.startswith("__")}
    assert top == module_names
    for cls, names in members.items():
        held = public(dir(getattr(_nubelo, cls)))
        if cls == "State":
            held -= {"__members__"}
            held = {n for n in held if n in names or not n.isupper()} | {
                n for n in held if n.isupper()}
        assert public(names) == held, cls
    assert (STUB.parent / "py.typed").exists()


def test_everything_has_a_docstring():
    for name in dir(_nubelo):
        obj = getattr(_nubelo, name)
        if name.startswith("__") or not (inspect.isclass(obj) or callable(obj)):
            continue
        assert obj.__doc__, name
        if inspect.isclass(obj) and name != "State":  # an enum's members come from pybind11
            for member, value in vars(obj).items():
                if member.startswith("__") or member.isupper():
                    continue
                assert getattr(value, "__doc__", None), f"{name}.{member}"
    assert nubelo.ChildMap.__doc__ and nubelo.__doc__
