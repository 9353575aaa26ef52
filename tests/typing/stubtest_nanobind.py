"""mypy's stubtest, told that nanobind's function objects are functions.

stubtest recognises a function by its Python type, and nanobind's function
type is not among those it knows: every module-level function and static
method of the extension would be reported as "not a function" (methods are
method descriptors, which it knows). Everything else stays stubtest's own;
the signatures it compares come from inspect.signature, which the extension
answers for its functions.
"""

import sys

from mypy import stubtest

_is_function = stubtest.is_probably_a_function


def _is_nanobind_function(runtime: object) -> bool:
    kind = type(runtime)
    return kind.__module__ == "nanobind" and kind.__name__ == "nb_func"


def is_probably_a_function(runtime: object) -> bool:
    return _is_function(runtime) or _is_nanobind_function(runtime)


stubtest.is_probably_a_function = is_probably_a_function

if __name__ == "__main__":
    sys.exit(stubtest.main())
