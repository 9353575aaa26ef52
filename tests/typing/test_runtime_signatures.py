"""The extension's functions are objects of the library's own function type:
routines that show their parameters at run time, to inspect.signature and so
to help() and to stubtest, without any wrapper around them."""

import copy
import enum
import inspect
import pickle
import pydoc
import sys

import pytest

import tessmir
from tessmir import UNSET
from tessmir.patterns.manager import CommunicationManager
from tessmir.serialization.numpy_serializer import serialize_numpy
from tessmir.utils import RateLimiter

FUNCTION = type(tessmir.serialize_auto)


def function_like_values(owner):
    """Each value an object defines, with the function behind a method,
    class method or static method and a property's getter."""
    for name, value in vars(owner).items():
        for candidate in (value, getattr(value, "__func__", None), getattr(value, "fget", None)):
            if candidate is not None:
                yield f"{owner.__name__}.{name}", candidate


def package_values():
    for module_name in sorted(m for m in sys.modules if m.split(".")[0] == "tessmir"):
        module = sys.modules[module_name]
        owners = [module] + [
            v for v in vars(module).values() if isinstance(v, type) and v.__module__ == module_name
        ]
        for owner in owners:
            yield from function_like_values(owner)


def package_functions():
    return {name: value for name, value in package_values() if type(value) is FUNCTION}


def test_every_function_is_of_the_librarys_own_type():
    assert (FUNCTION.__module__, FUNCTION.__name__) == ("tessmir", "function")
    foreign = [name for name, value in package_values() if type(value).__module__ == "nanobind"]
    assert foreign == []


def test_no_function_falls_back_to_a_generic_signature():
    functions = package_functions()
    assert len(functions) > 150
    generic = []
    for name, function in functions.items():
        declared = function.__doc__.partition("\n")[0]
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


# A module function, a static method's, a class method's, and a method.
LIBRARY_ROUTINES = [
    tessmir.serialize_auto,
    tessmir.get_session,
    tessmir.SessionManager.__new__,
    tessmir.ZenohConfig.from_file.__func__,
    tessmir.Publisher.publish,
]


@pytest.mark.parametrize("function", LIBRARY_ROUTINES[:-1])
def test_a_function_read_from_a_class_or_an_instance_is_itself(function):
    class Owner:
        handler = function

    assert Owner.handler is function and Owner().handler is function
    # What the type's dictionary says is what attribute access does.
    assert vars(FUNCTION)["__get__"](function, Owner(), Owner) is function
    assert inspect.isroutine(function)


@pytest.mark.parametrize(
    "routine",
    # A class method pickles bound to its class, as Python's own do.
    [r for r in LIBRARY_ROUTINES if r is not tessmir.ZenohConfig.from_file.__func__]
    + [tessmir.ZenohConfig.from_file],
)
def test_routines_pickle_and_copy_by_reference(routine):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(routine, protocol)) == routine
    assert copy.copy(routine) == routine and copy.deepcopy(routine) == routine


@pytest.mark.parametrize(
    "routine, kind",
    [
        (tessmir.serialize_auto, "tessmir.function"),
        (tessmir.Publisher.publish, "tessmir.method_descriptor"),
    ],
)
def test_a_missing_attribute_names_the_librarys_type(routine, kind):
    with pytest.raises(AttributeError, match=f"^'{kind}' object has no attribute '__self__'$"):
        routine.__self__


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((3,), {}),
        ((), {"data": 3}),
        ((3,), {"type_hint": None}),
        ((), {"type_hint": None, "data": 3}),
    ],
)
def test_calls_pass_arguments_as_given(args, kwargs):
    assert tessmir.deserialize_auto(tessmir.serialize_auto(*args, **kwargs)) == 3


def test_a_wrong_call_is_refused_by_the_functions_name():
    with pytest.raises(TypeError, match=r"^serialize_auto\(\): incompatible function arguments"):
        tessmir.serialize_auto(1, 2, 3)


def python_function():
    pass


@pytest.mark.parametrize("value", LIBRARY_ROUTINES + [python_function])
def test_an_enum_keeps_functions_as_attributes_not_members(value):
    # Enum keeps a class-body value that has __get__ as an attribute, as it
    # keeps a function written in Python; the stubs declare the library's
    # functions as such functions, and type checkers read them the same way.
    class Choice(enum.Enum):
        handler = value

    assert list(Choice) == [] and Choice.handler is value
