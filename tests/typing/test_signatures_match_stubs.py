"""Every function and method the stubs declare shows the stub's signature at run
time: help() prints the text nanobind renders for it, inspect.signature gives
its parameters. A signature changed on one side only fails here, naming the
function and both texts."""

import ast
import importlib
import inspect
import pydoc
from pathlib import Path

import pytest

import tessmir
from tessmir import UNSET

STUBS = Path(tessmir.__file__).with_name("tessmir")


def stub_functions():
    """(module, class name or None, function) for each function and method
    the stubs declare; properties are attributes, and the message modules'
    classes are protobuf's own (test_stubs.py checks those)."""
    found = []
    for path in sorted(STUBS.rglob("*.pyi")):
        parts = path.relative_to(STUBS).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        module = ".".join(("tessmir", *parts))
        if module.endswith("_pb2"):
            continue
        for node in ast.parse(path.read_text()).body:
            if isinstance(node, ast.FunctionDef):
                found.append((module, None, node))
            elif isinstance(node, ast.ClassDef):
                for item in node.body:
                    if isinstance(item, ast.FunctionDef) and not any(
                        ast.unparse(decorator) == "property" for decorator in item.decorator_list
                    ):
                        found.append((module, node.name, item))
    return found


def runtime_function(module, class_name, name):
    """The extension's function object (a method's, not a bound one)."""
    owner = importlib.import_module(module)
    if class_name is not None:
        owner = vars(owner)[class_name]
    value = inspect.getattr_static(owner, name)
    return getattr(value, "__func__", value)


def parameters(function):
    """(kind, ast.arg, default node or None) of each parameter, in order."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    found = []
    for index, (arg, default) in enumerate(zip(positional, defaults)):
        kind = "positional-only" if index < len(args.posonlyargs) else "positional"
        found.append((kind, arg, default))
    if args.vararg:
        found.append(("*", args.vararg, None))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        found.append(("keyword-only", arg, default))
    if args.kwarg:
        found.append(("**", args.kwarg, None))
    return found


def text(node):
    return None if node is None else ast.unparse(node)


def signature_line(function):
    return ast.unparse(function).splitlines()[0].removesuffix(":")


def difference(stub, runtime):
    """None when two function definitions declare the same signature, else
    both, written out. A stub's `= ...` stands for whatever default the
    runtime gives; any other default must be the same."""
    written = []
    for function in (stub, runtime):
        params = [
            [kind, arg.arg, text(arg.annotation), text(default)]
            for kind, arg, default in parameters(function)
        ]
        written.append((function.name, params, text(function.returns)))
    for stub_param, runtime_param in zip(written[0][1], written[1][1]):
        if stub_param[3] == "..." and runtime_param[3] is not None:
            runtime_param[3] = "..."
    if written[0] == written[1]:
        return None
    return f"stub:    {signature_line(stub)}\n    runtime: {signature_line(runtime)}"


def report(mismatches):
    return "\n".join(f"{name}\n    {found}" for name, found in mismatches.items())


def runtime_definition(function):
    """The function definition nanobind renders for `function`, which help()
    shows at the head of its documentation."""
    return ast.parse("def " + function.__doc__.partition("\n")[0] + ": ...").body[0]


def test_every_declared_function_shows_its_stub_signature():
    functions = stub_functions()
    assert len(functions) > 200
    mismatches = {}
    for module, class_name, stub in functions:
        name = ".".join(filter(None, (module, class_name, stub.name)))
        runtime = runtime_definition(runtime_function(module, class_name, stub.name))
        found = difference(stub, runtime)
        if found:
            mismatches[name] = found
    assert not mismatches, report(mismatches)


def test_inspect_gives_the_parameters_of_the_rendered_signature():
    # What stubtest and help()'s first line read, against nanobind's text:
    # names, kinds, and defaults that are the objects the text names. A
    # method's defaults are the objects it was declared with, so this also
    # finds a default changed in the declaration and not in the text.
    kinds = {
        "positional-only": inspect.Parameter.POSITIONAL_ONLY,
        "positional": inspect.Parameter.POSITIONAL_OR_KEYWORD,
        "*": inspect.Parameter.VAR_POSITIONAL,
        "keyword-only": inspect.Parameter.KEYWORD_ONLY,
        "**": inspect.Parameter.VAR_KEYWORD,
    }
    mismatches = {}
    for module, class_name, stub in stub_functions():
        function = runtime_function(module, class_name, stub.name)
        expected = []
        for kind, arg, default in parameters(runtime_definition(function)):
            if default is None:
                value = inspect.Parameter.empty
            elif text(default) == "UNSET":
                value = UNSET
            else:
                value = ast.literal_eval(default)
            expected.append((arg.arg, kinds[kind], value))
        shown = [
            (parameter.name, parameter.kind, parameter.default)
            for parameter in inspect.signature(function).parameters.values()
        ]
        if shown != expected:
            name = ".".join(filter(None, (module, class_name, stub.name)))
            mismatches[name] = f"inspect: {shown}\n    text:    {expected}"
    assert not mismatches, report(mismatches)


def definition(source):
    return ast.parse(source).body[0]


@pytest.mark.parametrize(
    "stub, runtime, same",
    [
        ("def f(self, x: int = 1) -> str: ...", "def f(self, x: int = 1) -> str: ...", True),
        # Quotes and spacing are not part of a signature.
        (
            'def f(x: Literal["a"] = "a") -> None: ...',
            "def f(x: Literal['a']='a') -> None: ...",
            True,
        ),
        ("def f(x: _Arg = ...) -> None: ...", "def f(x: _Arg = UNSET) -> None: ...", True),
        ("def f(x: _Arg = ...) -> None: ...", "def f(x: _Arg) -> None: ...", False),
        ("def f(x: int = 1) -> None: ...", "def f(x: int = 2) -> None: ...", False),
        ("def f(x: int) -> None: ...", "def f(y: int) -> None: ...", False),
        ("def f(x: int) -> None: ...", "def f(x: float) -> None: ...", False),
        ("def f(x: int) -> None: ...", "def f(x: int) -> int: ...", False),
        ("def f(x: int) -> None: ...", "def f(*, x: int) -> None: ...", False),
        ("def f(**kw: Any) -> None: ...", "def f(*kw: Any) -> None: ...", False),
        ("def f(x: int) -> None: ...", "def f(x: int, y: int) -> None: ...", False),
    ],
)
def test_a_difference_is_found(stub, runtime, same):
    assert (difference(definition(stub), definition(runtime)) is None) == same


def section(shown, title):
    """The stripped lines pydoc writes under one heading of a class's or a
    module's help."""
    lines = shown.splitlines()
    start = next(i for i, line in enumerate(lines) if line.strip(" |") in (title, title + ":"))
    ends = [
        i
        for i in range(start + 1, len(lines))
        if lines[i].startswith(" |  ---") or (lines[i][:1].isupper() and lines[i].isupper())
    ]
    return [line.strip(" |") for line in lines[start + 1 : ends[0] if ends else len(lines)]]


@pytest.mark.parametrize(
    "documented, title, call, signature",
    [
        (
            tessmir.Publisher,
            "Methods defined here",
            "publish(self, message)",
            "publish(self, message: Any) -> None",
        ),
        (
            tessmir.CommunicationManager,
            "Methods defined here",
            "add_publisher(self, topic, serializer=<UNSET>, qos=None)",
            "add_publisher(self, topic: str, serializer: _SerializerArg = UNSET, "
            "qos: Mapping[str, Any] | None = None) -> Publisher",
        ),
        (tessmir.SessionManager, "Static methods defined here", "__new__(cls)", "__new__(cls) -> Self"),
        (
            tessmir.ZenohConfig,
            "Class methods defined here",
            "from_file(config_file, **kwargs)",
            "from_file(cls, config_file: _ConfigFile, **kwargs: Any) -> Self",
        ),
        (
            importlib.import_module("tessmir.serialization.base"),
            "FUNCTIONS",
            "serialize_auto(data, type_hint=None)",
            "serialize_auto(data: Any, type_hint: _TypeHint | None = None) -> bytes",
        ),
    ],
)
def test_help_lists_functions_as_such_with_their_stub_types(documented, title, call, signature):
    shown = pydoc.render_doc(documented, renderer=pydoc.plaintext)
    lines = section(shown, title)
    assert lines[lines.index(call) + 1] == signature
    assert "nb_func" not in shown
    assert "object | None" not in shown
