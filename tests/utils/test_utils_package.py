"""tessmir.utils and its module: public names, namespaces and import needs."""

import tessmir
import tessmir.utils
from tessmir.utils import rate_limiter

from children import run_python


def test_star_import_yields_the_three_classes():
    namespace = {}
    exec("from tessmir.utils import *", namespace)
    names = sorted(k for k in namespace if k != "__builtins__")
    assert names == ["AdaptiveRateLimiter", "PeriodicExecutor", "RateLimiter"]
    assert tessmir.utils.__all__ == ["RateLimiter", "AdaptiveRateLimiter", "PeriodicExecutor"]
    for name in tessmir.utils.__all__:
        assert namespace[name] is getattr(rate_limiter, name)
    assert tessmir.utils.__doc__ == "Utilities module for tessmir."


def test_package_front_exports_only_the_rate_limiter():
    assert tessmir.RateLimiter is rate_limiter.RateLimiter
    assert "RateLimiter" in tessmir.__all__
    assert not hasattr(tessmir, "AdaptiveRateLimiter")
    assert not hasattr(tessmir, "PeriodicExecutor")


def test_module_namespace():
    import statistics
    import threading
    import time
    import typing

    import numpy
    from loguru import logger

    assert rate_limiter.__doc__ == "High-precision rate limiter utility for accurate timing control."
    own = [k for k in vars(rate_limiter) if not k.startswith("__")]
    assert own == [
        "time", "median", "threading", "Dict", "Optional", "Callable", "Any", "logger", "np",
        "RateLimiter", "AdaptiveRateLimiter", "PeriodicExecutor",
    ]  # fmt: skip
    assert rate_limiter.time is time and rate_limiter.threading is threading
    assert rate_limiter.median is statistics.median and rate_limiter.np is numpy
    assert rate_limiter.logger is logger and rate_limiter.Callable is typing.Callable
    assert not hasattr(rate_limiter, "__all__")


def test_classes_and_their_methods_in_order():
    def methods(cls):
        return [k for k, v in vars(cls).items() if callable(v) and k != "__new__"]

    classes = rate_limiter.RateLimiter, rate_limiter.AdaptiveRateLimiter, rate_limiter.PeriodicExecutor
    limiter, adaptive, executor = classes
    assert [c.__doc__ for c in classes] == [
        "High-precision rate limiter with optional adaptive processing compensation.",
        "Alias for RateLimiter with adaptive=True.",
        "Execute a function periodically at a fixed rate.",
    ]
    assert [c.__module__ for c in classes] == ["tessmir.utils.rate_limiter"] * 3
    assert methods(limiter) == [
        "__init__", "sleep", "done", "_update_processing_average", "_high_precision_sleep",
        "get_actual_rate", "get_average_rate", "reset", "get_stats", "acquire", "try_acquire",
        "release",
    ]  # fmt: skip
    assert adaptive.__bases__ == (limiter,) and methods(adaptive) == ["__init__"]
    assert executor.__bases__ == (object,)
    assert methods(executor) == ["__init__", "start", "stop", "_run", "is_running", "get_stats"]


def test_importing_fails_without_numpy():
    code = """
        import sys
        sys.modules["numpy"] = None  # as if NumPy were not installed
        try:
            import tessmir.utils
        except ImportError as e:
            print("ImportError", "numpy" in str(e))
        else:
            print("imported")
    """
    result = run_python(code)
    assert result.stdout.split() == ["ImportError", "True"], result.stderr
