"""The module entry: one extension, every module importable by its dotted name."""

import importlib
import importlib.util
import sys

import pytest

import tessmir
from children import run_python


@pytest.mark.parametrize(
    "name, is_package",
    [
        ("tessmir.core", True),
        ("tessmir.core.config", False),
        ("tessmir.core.constants", False),
        ("tessmir.core.env_vars", False),
        ("tessmir.core.session", False),
    ],
)
def test_submodules_import_with_proper_specs(name, is_package):
    module = importlib.import_module(name)
    assert sys.modules[name] is module
    assert module.__spec__.name == name
    assert importlib.util.find_spec(name) is module.__spec__
    parent = name if is_package else name.rpartition(".")[0]
    assert module.__package__ == parent
    assert hasattr(module, "__path__") == is_package
    # the parent package carries the child as an attribute, as for source packages
    head, _, tail = name.rpartition(".")
    assert getattr(sys.modules[head], tail) is module


def test_top_package_is_a_package():
    assert tessmir.__spec__.submodule_search_locations == []
    assert tessmir.__path__ == []
    assert tessmir.__package__ == "tessmir"
    assert tessmir.__spec__.origin.endswith(".so")


def test_unknown_submodule_is_not_found():
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("tessmir.core.nope")
    assert importlib.util.find_spec("tessmir.nope") is None


def test_each_body_runs_once():
    out = run_python(
        """
        import importlib, tessmir
        from tessmir.core import env_vars
        import tessmir.core.session as s
        first = s.SessionManager
        importlib.import_module("tessmir.core.session")
        import tessmir.core.session as again
        print(again.SessionManager is first, tessmir.env_vars is env_vars)
        """,
        timeout=30,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True"]


def test_importing_opens_no_session_and_starts_no_thread():
    out = run_python(
        """
        import threading
        before = threading.active_count()
        import tessmir
        m = tessmir.get_session_manager()
        print(m._session is None, threading.active_count() == before)
        print(tessmir.get_active_topics())
        """,
        timeout=30,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["True True", "{'publishers': [], 'subscribers': []}"]


@pytest.mark.parametrize(
    "config, text",
    [
        ("isolated", "does not support loading in subinterpreters"),
        ("legacy", "cannot be imported in a sub-interpreter"),
    ],
)
def test_subinterpreter_import_is_refused(config, text):
    out = run_python(
        f"""
        import _interpreters
        interp = _interpreters.create({config!r})
        err = _interpreters.run_string(interp, "import tessmir")
        print(err.type.__name__ if err is not None else None)
        print(err.msg if err is not None else "")
        """,
        timeout=30,
    )
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "ImportError"
    assert text in lines[1]

