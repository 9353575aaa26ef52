"""Every package's public face, from one table.

One row per package: its documentation, its public names in order with the
module each one comes from, the names it keeps out and where they live
instead, and the submodules its import loads in order. A plain module with
no public list of its own has a row too: its namespace in order and its
class bodies in order.
"""

import importlib
from dataclasses import dataclass

import pytest

from children import run_python


class Module(str):
    """An origin that is the module itself, not a name defined in it."""


def origin_object(name, origin):
    """The object `name` stands for in `origin`: a name of that module, or
    the module itself when the origin is a Module."""
    module = importlib.import_module(origin)
    return module if isinstance(origin, Module) else getattr(module, name)


class Contains:
    """A documentation fixed by the pieces it contains, not word for word."""

    def __init__(self, *pieces):
        self.pieces = pieces

    def __repr__(self):
        return f"Contains{self.pieces!r}"


@dataclass(frozen=True)
class ClassBody:
    name: str
    doc: str
    bases: tuple  # (name, origin), as for public names
    methods: tuple  # the callables of the class body in order, __new__ aside


@dataclass(frozen=True)
class Package:
    name: str
    doc: object  # the exact text, or Contains
    # __all__ in order, each name with the module that defines it (None: the
    # package's own value); None: the module has no __all__.
    exports: tuple = None
    body: tuple = None  # a plain module's namespace in order, (name, origin)
    kept_out: tuple = ()  # (name, the module where it lives instead)
    loads: tuple = ()  # submodules the import loads, in this order
    classes: tuple = ()  # ClassBody, for a module defining classes


CORE = (
    ("ZenohConfig", "tessmir.core.config"),
    ("SessionManager", "tessmir.core.session"),
    ("get_session", "tessmir.core.session"),
    ("get_session_manager", "tessmir.core.session"),
    ("cleanup_session", "tessmir.core.session"),
    ("get_active_topics", "tessmir.core.session"),
    ("get_active_services", "tessmir.core.session"),
)

PATTERNS = (
    ("Node", "tessmir.patterns.node"),
    ("PublisherManager", "tessmir.patterns.manager"),
    ("SubscriberManager", "tessmir.patterns.manager"),
    ("ServiceManager", "tessmir.patterns.manager"),
    ("CommunicationManager", "tessmir.patterns.manager"),
    ("TopicConfig", "tessmir.patterns.manager"),
    ("ServiceConfig", "tessmir.patterns.manager"),
)

RATE_LIMITER = "tessmir.utils.rate_limiter"

PACKAGES = [
    Package(
        "tessmir",
        doc=Contains("tessmir.api", "Node", "CommunicationManager", "Zenoh"),
        exports=(
            *CORE,
            ("env_vars", Module("tessmir.core.env_vars")),
            ("UNSET", "tessmir.core.constants"),
            ("Publisher", "tessmir.api.publisher"),
            ("Subscriber", "tessmir.api.subscriber"),
            ("Service", "tessmir.api.service"),
            ("ServiceClient", "tessmir.api.service"),
            ("RateLimitedPublisher", "tessmir.api.publisher"),
            ("BufferedSubscriber", "tessmir.api.subscriber"),
            ("publish", "tessmir.api.convenience"),
            ("subscribe", "tessmir.api.convenience"),
            ("call_service", "tessmir.api.convenience"),
            ("serve", "tessmir.api.convenience"),
            ("get_latest", "tessmir.api.convenience"),
            ("wait_for_message", "tessmir.api.convenience"),
            *PATTERNS,
            ("serialize_auto", "tessmir.serialization.base"),
            ("deserialize_auto", "tessmir.serialization.base"),
            ("serialize_numpy", "tessmir.serialization.numpy_serializer"),
            ("deserialize_numpy", "tessmir.serialization.numpy_serializer"),
            ("serialize_image", "tessmir.serialization.image"),
            ("deserialize_image", "tessmir.serialization.image"),
            ("serialize_depth", "tessmir.serialization.image"),
            ("deserialize_depth", "tessmir.serialization.image"),
            ("serialize_protobuf", "tessmir.serialization.protobuf_generic"),
            ("deserialize_protobuf", "tessmir.serialization.protobuf_generic"),
            ("RateLimiter", RATE_LIMITER),
            ("__version__", None),
        ),
        kept_out=(
            ("subscribe_once", "tessmir.api.convenience"),
            ("AdaptiveRateLimiter", RATE_LIMITER),
            ("PeriodicExecutor", RATE_LIMITER),
            ("SerializationType", "tessmir.serialization.base"),
            ("serialize_imu", "tessmir.serialization.imu"),
            ("serialize_json", "tessmir.serialization.basic"),
        ),
    ),
    Package(
        "tessmir.core",
        doc="Core module with configuration and session management.",
        exports=CORE,
    ),
    Package(
        "tessmir.api",
        doc="Direct API for publishers, subscribers, and services.",
        exports=(
            ("Publisher", "tessmir.api.publisher"),
            ("RateLimitedPublisher", "tessmir.api.publisher"),
            ("Subscriber", "tessmir.api.subscriber"),
            ("BufferedSubscriber", "tessmir.api.subscriber"),
            ("Service", "tessmir.api.service"),
            ("ServiceClient", "tessmir.api.service"),
            ("publish", "tessmir.api.convenience"),
            ("subscribe", "tessmir.api.convenience"),
            ("call_service", "tessmir.api.convenience"),
            ("serve", "tessmir.api.convenience"),
            ("get_latest", "tessmir.api.convenience"),
            ("wait_for_message", "tessmir.api.convenience"),
        ),
        kept_out=(("subscribe_once", "tessmir.api.convenience"),),
    ),
    Package(
        "tessmir.patterns",
        doc=(
            "Higher-level communication patterns.\n"
            "\n"
            "Node: a component-based pattern; one component's publishers, subscribers,\n"
            "services and service clients under a namespace, created, spun and shut down\n"
            "together.\n"
            "Managers: a collection-based pattern; dynamic sets of topics and services\n"
            "added, used and removed by name."
        ),
        exports=PATTERNS,
    ),
    Package(
        "tessmir.serialization",
        doc="Serialization module for common data types.",
        exports=(
            ("SerializationType", "tessmir.serialization.base"),
            ("serialize_auto", "tessmir.serialization.base"),
            ("deserialize_auto", "tessmir.serialization.base"),
            ("serialize_json", "tessmir.serialization.basic"),
            ("deserialize_json", "tessmir.serialization.basic"),
            ("serialize_pickle", "tessmir.serialization.basic"),
            ("deserialize_pickle", "tessmir.serialization.basic"),
            ("serialize_float", "tessmir.serialization.basic"),
            ("deserialize_float", "tessmir.serialization.basic"),
            ("serialize_int", "tessmir.serialization.basic"),
            ("deserialize_int", "tessmir.serialization.basic"),
            ("serialize_string", "tessmir.serialization.basic"),
            ("deserialize_string", "tessmir.serialization.basic"),
            ("serialize_numpy", "tessmir.serialization.numpy_serializer"),
            ("deserialize_numpy", "tessmir.serialization.numpy_serializer"),
            ("serialize_image", "tessmir.serialization.image"),
            ("deserialize_image", "tessmir.serialization.image"),
            ("serialize_depth", "tessmir.serialization.image"),
            ("deserialize_depth", "tessmir.serialization.image"),
            ("serialize_imu", "tessmir.serialization.imu"),
            ("deserialize_imu", "tessmir.serialization.imu"),
            ("serialize_lidar_2d", "tessmir.serialization.lidar"),
            ("deserialize_lidar_2d", "tessmir.serialization.lidar"),
            ("serialize_protobuf", "tessmir.serialization.protobuf_generic"),
            ("deserialize_protobuf", "tessmir.serialization.protobuf_generic"),
            ("serialize_protobuf_with_type", "tessmir.serialization.protobuf_generic"),
            ("deserialize_protobuf_with_type", "tessmir.serialization.protobuf_generic"),
        ),
        kept_out=(("serialize_numpy_with_metadata", "tessmir.serialization.numpy_serializer"),),
        loads=(
            "tessmir.serialization.base",
            "tessmir.serialization.basic",
            "tessmir.serialization.numpy_serializer",
            "tessmir.serialization.image",
            "tessmir.serialization.imu",
            "tessmir.serialization.lidar",
            "tessmir.serialization.protobuf_generic",
        ),
    ),
    Package(
        "tessmir.serialization.image",
        doc="Image serialization modules with protobuf and timestamp support.",
        exports=(
            ("serialize_image", "tessmir.serialization.image.rgb"),
            ("deserialize_image", "tessmir.serialization.image.rgb"),
            ("serialize_depth", "tessmir.serialization.image.depth"),
            ("deserialize_depth", "tessmir.serialization.image.depth"),
        ),
    ),
    Package(
        "tessmir.utils",
        doc="Utilities module for tessmir.",
        exports=(
            ("RateLimiter", RATE_LIMITER),
            ("AdaptiveRateLimiter", RATE_LIMITER),
            ("PeriodicExecutor", RATE_LIMITER),
        ),
    ),
    Package(
        RATE_LIMITER,
        doc="High-precision rate limiter utility for accurate timing control.",
        body=(
            ("time", Module("time")),
            ("median", "statistics"),
            ("threading", Module("threading")),
            ("Dict", "typing"),
            ("Optional", "typing"),
            ("Callable", "typing"),
            ("Any", "typing"),
            ("logger", "loguru"),
            ("np", Module("numpy")),
            ("RateLimiter", None),
            ("AdaptiveRateLimiter", None),
            ("PeriodicExecutor", None),
        ),
        classes=(
            ClassBody(
                "RateLimiter",
                doc="High-precision rate limiter with optional adaptive processing compensation.",
                bases=(("object", "builtins"),),
                methods=(
                    "__init__", "sleep", "done", "_update_processing_average",
                    "_high_precision_sleep", "get_actual_rate", "get_average_rate", "reset",
                    "get_stats", "acquire", "try_acquire", "release",
                ),  # fmt: skip
            ),
            ClassBody(
                "AdaptiveRateLimiter",
                doc="Alias for RateLimiter with adaptive=True.",
                bases=(("RateLimiter", RATE_LIMITER),),
                methods=("__init__",),
            ),
            ClassBody(
                "PeriodicExecutor",
                doc="Execute a function periodically at a fixed rate.",
                bases=(("object", "builtins"),),
                methods=("__init__", "start", "stop", "_run", "is_running", "get_stats"),
            ),
        ),
    ),
]


def rows(*fields):
    """The rows that fill every one of `fields`, each under its package's name."""
    return [
        pytest.param(row, id=row.name)
        for row in PACKAGES
        if all(getattr(row, field) for field in fields)
    ]


def module_of(row):
    return importlib.import_module(row.name)


def wrong_origins(module, names):
    """The names of `module` that are not the object their origin defines."""
    return [
        name
        for name, origin in names
        if origin is not None and getattr(module, name) is not origin_object(name, origin)
    ]


@pytest.mark.parametrize("row", rows())
def test_documentation(row):
    doc = module_of(row).__doc__
    if isinstance(row.doc, Contains):
        assert [p for p in row.doc.pieces if p not in doc] == []
    else:
        assert doc == row.doc


@pytest.mark.parametrize("row", rows())
def test_public_names_in_order(row):
    module = module_of(row)
    if row.exports is None:
        assert not hasattr(module, "__all__")
    else:
        assert module.__all__ == [name for name, _ in row.exports]


@pytest.mark.parametrize("row", rows("exports"))
def test_every_public_name_is_the_object_of_its_module(row):
    assert wrong_origins(module_of(row), row.exports) == []


@pytest.mark.parametrize("row", rows("exports"))
def test_star_import_binds_exactly_the_public_names(row):
    module = module_of(row)
    namespace = {}
    exec(f"from {row.name} import *", namespace)
    del namespace["__builtins__"]
    assert sorted(namespace) == sorted(name for name, _ in row.exports)
    assert [n for n, value in namespace.items() if value is not getattr(module, n)] == []


@pytest.mark.parametrize("row", rows("kept_out"))
def test_names_kept_out_live_in_their_module(row):
    module = module_of(row)
    for name, home in row.kept_out:
        assert not hasattr(module, name), name
        assert name not in getattr(module, "__all__", ()), name
        assert callable(getattr(importlib.import_module(home), name)), name


@pytest.mark.parametrize("row", rows("body"))
def test_module_namespace_in_order(row):
    module = module_of(row)
    assert [k for k in vars(module) if not k.startswith("__")] == [n for n, _ in row.body]
    assert wrong_origins(module, row.body) == []


def class_bodies():
    return [
        pytest.param(row, body, id=f"{row.name}.{body.name}")
        for row in PACKAGES
        for body in row.classes
    ]


@pytest.mark.parametrize("row, body", class_bodies())
def test_class_body_in_order(row, body):
    cls = getattr(module_of(row), body.name)
    assert cls.__doc__ == body.doc
    assert cls.__module__ == row.name
    assert cls.__bases__ == tuple(origin_object(n, origin) for n, origin in body.bases)
    methods = [k for k, v in vars(cls).items() if callable(v) and k != "__new__"]
    assert methods == list(body.methods)


@pytest.mark.parametrize("row", rows("loads"))
def test_submodules_load_in_order(row):
    out = run_python(
        f"""
        import sys
        import {row.name}
        print(" ".join(m for m in sys.modules if m.startswith("{row.name}.")))
        """
    )
    assert out.returncode == 0, out.stderr
    loaded = out.stdout.split()
    positions = [loaded.index(name) for name in row.loads]
    assert positions == sorted(positions)


def test_version():
    import tessmir

    assert tessmir.__version__ == "0.1.0"


def test_utils_cannot_be_imported_without_numpy():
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
