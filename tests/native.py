"""The compilers that build the tests' own native code (a program that drives
a library source directly, a library preloaded into a child)."""

import os
import shutil

import pytest


def compiler(variable, *names):
    """The compiler the environment variable `variable` names, else the first
    of `names` on PATH; fails the test when there is none."""
    found = os.environ.get(variable) or next(filter(None, map(shutil.which, names)), None)
    if found is None:
        pytest.fail(f"no compiler ({variable}, {', '.join(names)}) for the test's own native code")
    return found
