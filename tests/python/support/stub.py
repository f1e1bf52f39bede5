"""The extension's type stub (src/tessul-stubs/__init__.pyi) read as the reference for
the module's docstrings and text signatures, so the tests hold no copy of them.

Names are qualified as in the module: "TcpDiscovery", "TcpDiscovery.watch",
"DeviceMatch.response", "local_subnets"."""

from __future__ import annotations

import ast
import functools
import inspect
from typing import Any

from support import REPO

STUB = REPO / "src" / "tessul-stubs" / "__init__.pyi"

_Node = ast.ClassDef | ast.FunctionDef


@functools.cache
def _nodes() -> dict[str, _Node]:
    found: dict[str, _Node] = {}

    def visit(body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
                found[prefix + node.name] = node
                if isinstance(node, ast.ClassDef):
                    visit(node.body, prefix + node.name + ".")

    visit(ast.parse(STUB.read_text(encoding="utf-8")).body, "")
    return found


def all_names() -> list[str]:
    """The stub's `__all__`: every public name, in the order the import adds it."""
    for node in ast.parse(STUB.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.Assign) and [ast.unparse(t) for t in node.targets] == ["__all__"]:
            return list(ast.literal_eval(node.value))
    raise LookupError("the stub has no __all__")


def documented() -> list[str]:
    """Every name the stub gives a docstring, in the stub's order."""
    return [name for name, node in _nodes().items() if ast.get_docstring(node) is not None]


def doc(name: str) -> str:
    """The docstring the stub gives `name`, as `__doc__` holds it (indentation removed)."""
    text = ast.get_docstring(_nodes()[name], clean=True)
    if text is None:
        raise KeyError(f"the stub gives {name} no docstring")
    return text


def text_signature(name: str) -> str | None:
    """The `__text_signature__` the stub's definition of `name` implies: a class's is
    its `__new__` without `cls` (None without one), a method's starts with `$self`."""
    node = _nodes()[name]
    if isinstance(node, ast.ClassDef):
        new = _nodes().get(name + ".__new__")
        if new is None:
            return None
        assert isinstance(new, ast.FunctionDef)
        return "(" + ", ".join(_parameters(new.args)[1:]) + ")"
    parameters = _parameters(node.args)
    if "." in name:
        parameters[0] = "$" + parameters[0]
    return "(" + ", ".join(parameters) + ")"


def _parameters(args: ast.arguments) -> list[str]:
    positional = [*args.posonlyargs, *args.args]
    defaults: list[ast.expr | None] = [None] * (len(positional) - len(args.defaults))
    defaults += args.defaults
    out = [a.arg if d is None else f"{a.arg}={ast.unparse(d)}" for a, d in zip(positional, defaults)]
    if args.posonlyargs:
        out.insert(len(args.posonlyargs), "/")
    if args.vararg is not None:
        out.append("*" + args.vararg.arg)
    elif args.kwonlyargs:
        out.append("*")
    for a, d in zip(args.kwonlyargs, args.kw_defaults):
        out.append(a.arg if d is None else f"{a.arg}={ast.unparse(d)}")
    if args.kwarg is not None:
        out.append("**" + args.kwarg.arg)
    return out


def runtime(name: str) -> Any:
    """The module's object for `name` (a property itself, not its value)."""
    import tessul

    owner: Any = tessul
    *path, last = name.split(".")
    for part in path:
        owner = getattr(owner, part)
    return getattr(owner, last) if owner is tessul else inspect.getattr_static(owner, last)
