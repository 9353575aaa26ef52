"""The extension's functions show their parameters at run time, to
inspect.signature and so to help() and to stubtest, without any wrapper
around them."""

import inspect
import pydoc
import sys

import pytest

import tessmir
from tessmir import UNSET
from tessmir.patterns.manager import CommunicationManager
from tessmir.serialization.numpy_serializer import serialize_numpy
from tessmir.utils import RateLimiter


def is_nanobind_function(value):
    kind = type(value)
    return kind.__module__ == "nanobind" and kind.__name__ == "nb_func"


def functions_of(owner):
    """The nanobind functions an object defines, with the methods, class
    methods, static methods and property getters of a class."""
    for name, value in vars(owner).items():
        for candidate in (value, getattr(value, "__func__", None), getattr(value, "fget", None)):
            if is_nanobind_function(candidate):
                yield f"{owner.__name__}.{name}", candidate


def package_functions():
    found = {}
    for module_name in sorted(m for m in sys.modules if m.split(".")[0] == "tessmir"):
        module = sys.modules[module_name]
        owners = [module] + [
            v for v in vars(module).values() if isinstance(v, type) and v.__module__ == module_name
        ]
        for owner in owners:
            found.update(functions_of(owner))
    return found


def test_no_function_falls_back_to_a_generic_signature():
    functions = package_functions()
    assert len(functions) > 150
    generic = []
    for name, function in functions.items():
        declared = function.__nb_signature__[0][0]
        parameters = list(inspect.signature(function).parameters)
        if parameters == ["args", "kwargs"] and "*args" not in declared:
            generic.append(name)
        assert all(parameter in declared for parameter in parameters), (name, declared)
    assert generic == []


@pytest.mark.parametrize(
    "target, shown",
    [
        (tessmir.publish, "(topic, message, config=None, serializer=<UNSET>)"),
        (tessmir.Publisher, "(topic, session=None, serializer=<UNSET>, config=None, qos=None)"),
        (tessmir.Publisher.publish, "(self, message)"),
        (RateLimiter(10.0).acquire, "(blocking=True, timeout=None)"),
        (tessmir.ZenohConfig.default_client, "(router_endpoint='tcp/localhost:7447')"),
        (tessmir.ZenohConfig.from_file, "(config_file, **kwargs)"),
        (tessmir.SessionManager, "()"),
        # Defaults written in a signature of its own rather than as objects.
        (serialize_numpy, "(array, compress=False, compression_level=1)"),
        # Hands every argument on as received, and shows the parameters of
        # the operation that takes them.
        (CommunicationManager.add_publisher, "(self, topic, serializer=<UNSET>, qos=None)"),
        (
            CommunicationManager.add_service_client,
            "(self, name, request_serializer=<UNSET>, response_deserializer=<UNSET>, timeout=5.0)",
        ),
    ],
)
def test_signatures_show_parameters_and_defaults(target, shown):
    assert str(inspect.signature(target)) == shown


@pytest.mark.parametrize(
    "function",
    [
        tessmir.subscribe,  # its own module's UNSET, named in its signature text
        tessmir.Node.create_subscriber,  # the object the method was declared with
        CommunicationManager.add_subscriber,  # a forwarder: its signature text alone
    ],
)
def test_defaults_are_the_library_objects_themselves(function):
    parameters = inspect.signature(function).parameters
    assert parameters["deserializer"].default is UNSET
    assert parameters["callback"].default in (None, inspect.Parameter.empty)


def test_help_shows_how_to_construct_a_class():
    assert "Node(name='tessmir_node', config=None, namespace='')" in pydoc.render_doc(tessmir.Node)


def test_methods_bind_as_python_functions_do():
    limiter = RateLimiter(10.0)
    method = RateLimiter.__dict__["get_stats"]
    assert inspect.ismethoddescriptor(method) and RateLimiter.get_stats is method
    assert (method.__name__, method.__qualname__, method.__module__) == (
        "get_stats",
        "RateLimiter.get_stats",
        "tessmir.utils.rate_limiter",
    )
    bound = limiter.get_stats
    assert inspect.ismethod(bound) and bound.__self__ is limiter and bound.__func__ is method
    # atexit.unregister and callback registries find a method by equality.
    assert bound == limiter.get_stats and hash(bound) == hash(limiter.get_stats)
    assert bound.__doc__ == method.__doc__ and "Statistics of the run" in bound.__doc__
    assert RateLimiter.get_stats(limiter) == bound() == limiter.get_stats()
    with pytest.raises(TypeError):
        RateLimiter.get_stats()
