"""The type stubs name what the module has, and every public name has a docstring."""

import ast
import pathlib

import vantrel


def stub_names():
    tree = ast.parse((pathlib.Path(vantrel.__file__).parent / "__init__.pyi").read_text())
    names = {}
    for node in tree.body:
        if getattr(node, "name", "").startswith("_"):
            continue  # the stubs' own helpers (pybind11's metaclass)
        if isinstance(node, ast.ClassDef):
            names[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
            # An enumeration's members.
            names[node.name] |= {t.id for n in node.body if isinstance(n, ast.Assign) for t in n.targets}
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = set()
    return names


def module_names():
    names = {}
    for name in vantrel.__all__:
        obj = getattr(vantrel, name)
        if isinstance(obj, type) and not issubclass(obj, BaseException):
            names[name] = {n for n in vars(obj) if not n.startswith("_") or n in ("__enter__", "__exit__", "__eq__")}
            # pybind11 gives a class without a constructor a stand-in __init__ that only refuses.
            if (obj.__init__.__doc__ or "").startswith("__init__("):
                names[name].add("__init__")
        elif isinstance(obj, type) or callable(obj):
            names[name] = set()
    return names


def test_stubs_and_module_name_the_same_classes_functions_and_members():
    assert stub_names() == module_names()


def test_every_public_name_has_a_docstring():
    missing = []
    for name, members in module_names().items():
        obj = getattr(vantrel, name)
        if not (obj.__doc__ or "").strip():
            missing.append(name)
        for member in members:
            attr = vars(obj)[member]
            doc = attr.__doc__ if isinstance(attr, property) else getattr(obj, member).__doc__
            # pybind11 puts the signature first; the description follows it.
            text = (doc or "").strip()
            if not isinstance(attr, property):
                text = "\n".join(text.splitlines()[1:]).strip()
            if not text:
                missing.append(f"{name}.{member}")
    assert missing == []
