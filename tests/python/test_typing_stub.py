"""The typing stub declares what the module has: the same classes, keywords, defaults and properties."""

import ast
import pathlib

import pytest

import ludra
from conftest import CLASS_NAMES

REQUIRED = "(no default)"
STUB = pathlib.Path(__file__).resolve().parents[2] / "src" / "ludra" / "ludra.pyi"


def stub_classes():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_members(name):
    """(methods, properties) of a stub class, its stub-only bases included."""
    classes = stub_classes()
    methods, properties = {}, set()
    pending = [classes[name]]
    while pending:
        node = pending.pop()
        pending += [classes[base.id] for base in node.bases if isinstance(base, ast.Name)]
        for item in node.body:
            if isinstance(item, ast.AnnAssign):
                properties.add(item.target.id)
            elif isinstance(item, ast.FunctionDef):
                if any(isinstance(d, (ast.Name, ast.Attribute)) for d in item.decorator_list):
                    properties.add(item.name)
                else:
                    methods.setdefault(item.name, item)
    return methods, properties


def stub_parameters(function):
    args = function.args.args[1:]  # without self
    defaults = [None] * (len(args) - len(function.args.defaults)) + function.args.defaults
    return [(a.arg, REQUIRED if d is None else ast.literal_eval(d)) for a, d in zip(args, defaults)]


def split_parameters(text):
    """Top-level comma-separated parts of a pybind11 signature's parameter list."""
    parts, depth, current = [], 0, ""
    for char in text:
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    return parts + [current.strip()]


def runtime_parameters(function):
    """(keyword, default) pairs from the signature pybind11 writes as the first docstring line."""
    line = function.__doc__.splitlines()[0]
    inside = line[line.index("(") + 1 : line.rindex(") ->")]
    result = []
    for part in split_parameters(inside)[1:]:  # without self
        name = part.split(":")[0]
        default = ast.literal_eval(part.rsplit(" = ", 1)[1]) if " = " in part else REQUIRED
        result.append((name, default))
    return result


def test_stub_declares_exactly_the_module_classes():
    public = {name for name in stub_classes() if not name.startswith("_")}
    assert public == set(CLASS_NAMES)


@pytest.mark.parametrize("name", CLASS_NAMES)
@pytest.mark.parametrize("method", ["__init__", "sample"])
def test_stub_keywords_and_defaults_match_the_module(name, method):
    methods, _ = stub_members(name)
    assert stub_parameters(methods[method]) == runtime_parameters(getattr(getattr(ludra, name), method))


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_stub_properties_match_the_module(name):
    _, properties = stub_members(name)
    runtime = {n for n, v in vars(getattr(ludra, name)).items() if isinstance(v, property)}
    assert properties == runtime


def test_stub_is_installed_as_the_stub_package():
    installed = pathlib.Path(ludra.__file__).parent / "ludra-stubs" / "__init__.pyi"
    assert installed.read_text() == STUB.read_text()
