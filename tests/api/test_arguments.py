"""Arguments that can never work are refused at the call, with a TypeError
that names the parameter; every value that can work is taken as before."""

import functools
import gc
import math
import threading
from decimal import Decimal

import numpy as np
import pytest

import tessmir
from tessmir.api import convenience
from tessmir import (
    BufferedSubscriber,
    Node,
    Publisher,
    RateLimitedPublisher,
    Service,
    ServiceClient,
    Subscriber,
    TopicConfig,
)
from tessmir.utils import AdaptiveRateLimiter, PeriodicExecutor, RateLimiter
from tessmir.patterns.manager import (
    CommunicationManager,
    PublisherManager,
    ServiceManager,
    SubscriberManager,
)

from apihelp import FakeQuery, FakeSample, RecordingSession


def subscriber(cls=Subscriber, **kwargs):
    kwargs.setdefault("deserializer", None)
    return cls("args/topic", session=RecordingSession(), **kwargs)


def service(handler):
    return Service("args/svc", handler, session=RecordingSession(),
                   request_deserializer=None, response_serializer=None)


def refused(label, make, message):
    return pytest.param(make, message, id=label)


@pytest.mark.parametrize("make, message", [
    refused("buffer_size text", lambda: subscriber(BufferedSubscriber, buffer_size="10"),
            "buffer_size must be an integer, not str"),
    refused("buffer_size float", lambda: subscriber(buffer_size=2.0),
            "buffer_size must be an integer, not float"),
    refused("buffer_size None", lambda: subscriber(buffer_size=None),
            "buffer_size must be an integer, not NoneType"),
    refused("callback text", lambda: subscriber(callback="print"),
            "callback must be callable or None, not str"),
    refused("callback array", lambda: subscriber(callback=np.array([1, 2])),
            "callback must be callable or None, not numpy.ndarray"),
    refused("handler text", lambda: service("upper"),
            "handler must be callable, not str"),
    refused("handler None", lambda: service(None),
            "handler must be callable, not NoneType"),
    refused("session as time-out", lambda: ServiceClient("args/svc", 2.0),
            "session must be a Zenoh session or None, not float"),
    refused("session as path", lambda: ServiceClient("args/svc", "zenoh.json5"),
            "session must be a Zenoh session or None, not str"),
    refused("async callback", lambda: ServiceClient(
        "args/svc", RecordingSession()).call_async(1, "print"),
            "callback must be callable or None, not str"),
    refused("RateLimiter rate text", lambda: RateLimiter("50"),
            "rate_hz must be a real number, not str"),
    refused("AdaptiveRateLimiter rate text", lambda: AdaptiveRateLimiter(rate_hz="50"),
            "rate_hz must be a real number, not str"),
    refused("PeriodicExecutor rate text", lambda: PeriodicExecutor(print, "10"),
            "rate_hz must be a real number, not str"),
    refused("PeriodicExecutor rate None", lambda: PeriodicExecutor(print, None),
            "rate_hz must be a real number, not NoneType"),
    refused("PeriodicExecutor func text", lambda: PeriodicExecutor("x", 10.0),
            "func must be callable, not str"),
    refused("PeriodicExecutor func None", lambda: PeriodicExecutor(None, 10.0),
            "func must be callable, not NoneType"),
])
def test_what_can_never_work_is_refused_at_the_call(logs, make, message):
    assert_refused(logs, make, message)


def assert_refused(logs, make, message):
    """make() raises TypeError with `message`, and nothing is logged, not
    even when the refused object is destroyed."""
    with pytest.raises(TypeError) as refusal:
        make()
    assert str(refusal.value) == message
    del refusal
    gc.collect()  # the refused object's destruction says nothing either
    assert logs.messages("warning") + logs.messages("error") == []


def assert_refused_before_any_session(logs, make, message):
    opened = tessmir.get_session_manager()._session
    assert_refused(logs, make, message)
    assert tessmir.get_session_manager()._session is opened  # no session was taken for it


def client(**kwargs):
    codecs = {"request_serializer": None, "response_deserializer": None}
    return ServiceClient("args/svc", RecordingSession(), **{**codecs, **kwargs})


class FailingFloat:
    def __float__(self):
        raise ValueError("no number here")


# A time-out read from the environment is text; it is refused where it is
# given, before any session is taken, and not on every call far from it.
OR_NONE = "timeout must be a real number or None, not str"
NOT_NONE = "timeout must be a real number, not str"


@pytest.mark.parametrize("make, message", [
    refused("ServiceClient", lambda: client(timeout="2"), OR_NONE),
    refused("ServiceClient standalone", lambda: ServiceClient("args/svc", timeout="2"), OR_NONE),
    refused("ServiceClient.call", lambda: client().call(1, timeout="2"), OR_NONE),
    refused("ServiceClient.wait_for_service", lambda: client().wait_for_service("2"), NOT_NONE),
    refused("Subscriber.wait_for_message", lambda: subscriber().wait_for_message("2"), NOT_NONE),
    refused("call_service", lambda: tessmir.call_service("args/svc", timeout="2"), OR_NONE),
    refused("subscribe_once", lambda: convenience.subscribe_once("args/t", timeout="2"), NOT_NONE),
    refused("get_latest", lambda: tessmir.get_latest("args/t", timeout="2"), NOT_NONE),
    refused("wait_for_message", lambda: tessmir.wait_for_message("args/t", "2"), NOT_NONE),
    refused("ServiceManager.add_client", lambda: ServiceManager().add_client(
        "args/svc", timeout="2"), OR_NONE),
    refused("ServiceManager.call", lambda: ServiceManager().call("args/svc", timeout="2"),
            OR_NONE),
    refused("SubscriberManager.wait_for_message", lambda: SubscriberManager().wait_for_message(
        "args/t", timeout="2"), NOT_NONE),
    refused("CommunicationManager.call_service", lambda: CommunicationManager().call_service(
        "args/svc", timeout="2"), OR_NONE),
    refused("a complex number", lambda: client(timeout=1j),
            "timeout must be a real number or None, not complex"),
    refused("an array of many", lambda: client().call(1, timeout=np.array([1.0, 2.0])),
            "timeout must be a real number or None, not numpy.ndarray"),
    refused("an empty array", lambda: subscriber().wait_for_message(np.array([])),
            "timeout must be a real number, not numpy.ndarray"),
    refused("a date", lambda: client(timeout=np.datetime64("2026-12-15")),
            "timeout must be a real number or None, not numpy.datetime64"),
    refused("a failing __float__", lambda: client().wait_for_service(FailingFloat()),
            "timeout must be a real number, not FailingFloat"),
])
def test_a_timeout_that_is_not_a_real_number_is_refused_where_it_is_given(logs, make, message):
    assert_refused_before_any_session(logs, make, message)


@pytest.mark.parametrize("timeout", [2, 0.5, np.float32(0.5), np.float64(0.5), np.int64(1), True],
                         ids=repr)
def test_every_real_timeout_keeps_working(timeout):
    cli = client(timeout=timeout)
    cli.call(1)
    cli.call(1, timeout=timeout)
    assert [kwargs["timeout"] for _, kwargs in cli.session.queries] == [timeout, timeout]
    assert subscriber().wait_for_message(timeout * 0) is None


def test_a_timeout_too_large_for_a_float_fails_as_float_does():
    with pytest.raises(OverflowError):
        subscriber().wait_for_message(10**400)


def test_an_async_call_whose_client_lost_its_timeout_still_calls_back(logs):
    cli = client()
    del cli.timeout
    results = []
    called = threading.Event()
    cli.call_async(1, lambda result: (results.append(result), called.set()))
    assert called.wait(5)
    assert results == [None]
    assert logs.messages("error") == [
        "Failed to call service 'args/svc': 'ServiceClient' object has no attribute 'timeout'"]


def test_a_timeout_of_none_keeps_meaning_the_default():
    cli = client(timeout=None)
    cli.call(1, timeout=None)
    assert [kwargs["timeout"] for _, kwargs in cli.session.queries] == [None]


def test_a_node_passes_the_refusal_on_and_keeps_nothing(shared_session, logs):
    with Node("args") as node:
        with pytest.raises(TypeError, match="^timeout must be a real number or None, not str$"):
            node.create_service_client("c", timeout="2")
        with pytest.raises(TypeError, match="^callback must be callable or None, not str$"):
            node.create_subscriber("t", callback="print")
        with pytest.raises(TypeError, match="^handler must be callable, not int$"):
            node.create_service("s", 42)
        assert node.subscribers == {} and node.services == {}
    assert logs.messages("warning") + logs.messages("error") == []


class Callable:
    def __call__(self, message):
        self.seen = message


@pytest.mark.parametrize("callback", [
    None, False, 0, print, Callable(), functools.partial(print, end=""), list,
], ids=repr)
def test_every_callback_that_works_is_taken(callback):
    sub = subscriber(callback=callback)
    sub._on_sample(FakeSample(b"x"))
    assert sub.callback is callback and sub.get_latest() == b"x"


class OnlyIndex:
    """An integer through operator.index alone: no comparisons of its own."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"OnlyIndex({self.value})"


@pytest.mark.parametrize("cls", [Subscriber, BufferedSubscriber])
@pytest.mark.parametrize("capacity, kept", [
    (3, [b"2", b"3", b"4"]), (0, []), (-1, []), (True, [b"4"]), (np.int64(2), [b"3", b"4"]),
    (OnlyIndex(3), [b"2", b"3", b"4"]), (OnlyIndex(2**80), [b"0", b"1", b"2", b"3", b"4"]),
], ids=repr)
def test_every_integer_capacity_keeps_working(cls, capacity, kept):
    seen = []
    sub = subscriber(cls, callback=seen.append, buffer_size=capacity)
    for i in range(5):
        sub._on_sample(FakeSample(b"%d" % i))
    assert sub.get_buffer() == kept and sub.get_stats()["receive_count"] == 5
    assert seen == [b"0", b"1", b"2", b"3", b"4"]


@pytest.mark.parametrize("handler", [bytes.upper, Callable(), lambda r: r])
def test_every_callable_handler_is_taken(handler):
    srv = service(handler)
    query = FakeQuery(b"x")
    srv._on_query(query)
    assert srv.handler is handler and len(query.replies) == 1


# ---- codecs ------------------------------------------------------------------
#
# A codec argument is a callable, None (no conversion) or UNSET (the automatic
# codec). The publisher and the client call any codec that is not None, so
# every other value fails on every message; the subscriber and the service
# call a codec that tests true, so a false value means "no conversion" and
# works.


def manager_with_client(cls=ServiceManager):
    """A manager that already holds a client named "args/svc"."""
    manager = cls()
    services = manager if cls is ServiceManager else manager.services
    services._clients["args/svc"] = client()
    return manager


KEYED_PART = {"_publishers": "publishers", "_subscribers": "subscribers", "_services": "services"}


def manager_holding(cls, field, name):
    """A manager that already holds an object under `name` in its dictionary
    `field`: an add under that name finds it, and checks its arguments all
    the same."""
    manager = cls()
    keyed = manager.__dict__.get(KEYED_PART[field], manager)
    getattr(keyed, field)[name] = object()
    return manager


def codec_place(label, parameter, make):
    return pytest.param(parameter, make, id=label)


# Every place a codec is given without a session of the caller's: each would
# take the shared session for an object that drops or fails every message.
CODEC_PLACES = [
    codec_place("Publisher", "serializer", lambda v: Publisher("args/t", serializer=v)),
    codec_place("RateLimitedPublisher", "serializer",
                lambda v: RateLimitedPublisher("args/t", 10.0, serializer=v)),
    codec_place("Subscriber", "deserializer", lambda v: Subscriber("args/t", deserializer=v)),
    codec_place("BufferedSubscriber", "deserializer",
                lambda v: BufferedSubscriber("args/t", deserializer=v)),
    codec_place("Service request", "request_deserializer",
                lambda v: Service("args/svc", print, request_deserializer=v)),
    codec_place("Service response", "response_serializer",
                lambda v: Service("args/svc", print, response_serializer=v)),
    codec_place("ServiceClient request", "request_serializer",
                lambda v: ServiceClient("args/svc", request_serializer=v)),
    codec_place("ServiceClient response", "response_deserializer",
                lambda v: ServiceClient("args/svc", response_deserializer=v)),
    codec_place("publish", "serializer", lambda v: tessmir.publish("args/t", 1, serializer=v)),
    codec_place("subscribe", "deserializer",
                lambda v: tessmir.subscribe("args/t", None, deserializer=v)),
    codec_place("subscribe_once", "deserializer",
                lambda v: convenience.subscribe_once("args/t", 0, deserializer=v)),
    codec_place("get_latest", "deserializer",
                lambda v: tessmir.get_latest("args/t", 0, deserializer=v)),
    codec_place("wait_for_message", "deserializer",
                lambda v: tessmir.wait_for_message("args/t", 0, deserializer=v)),
    codec_place("call_service request", "request_serializer",
                lambda v: tessmir.call_service("args/svc", 1, 0.1, request_serializer=v)),
    codec_place("call_service response", "response_deserializer",
                lambda v: tessmir.call_service("args/svc", 1, 0.1, response_deserializer=v)),
    codec_place("serve request", "request_deserializer",
                lambda v: tessmir.serve("args/svc", print, request_deserializer=v)),
    codec_place("serve response", "response_serializer",
                lambda v: tessmir.serve("args/svc", print, response_serializer=v)),
    codec_place("PublisherManager.add", "serializer",
                lambda v: PublisherManager().add("args/t", serializer=v)),
    codec_place("PublisherManager.add_many", "serializer",
                lambda v: PublisherManager().add_many([TopicConfig("args/t", serializer=v)])),
    codec_place("SubscriberManager.add", "deserializer",
                lambda v: SubscriberManager().add("args/t", deserializer=v)),
    codec_place("SubscriberManager.add_many", "deserializer",
                lambda v: SubscriberManager().add_many([TopicConfig("args/t", deserializer=v)])),
    codec_place("ServiceManager.add_service request", "request_deserializer",
                lambda v: ServiceManager().add_service("args/svc", print, request_deserializer=v)),
    codec_place("ServiceManager.add_service response", "response_serializer",
                lambda v: ServiceManager().add_service("args/svc", print, response_serializer=v)),
    codec_place("ServiceManager.add_client request", "request_serializer",
                lambda v: ServiceManager().add_client("args/svc", request_serializer=v)),
    codec_place("ServiceManager.add_client response", "response_deserializer",
                lambda v: ServiceManager().add_client("args/svc", response_deserializer=v)),
    codec_place("ServiceManager.add_client existing", "request_serializer",
                lambda v: manager_with_client().add_client("args/svc", request_serializer=v)),
    codec_place("CommunicationManager.add_publisher", "serializer",
                lambda v: CommunicationManager().add_publisher("args/t", serializer=v)),
    codec_place("CommunicationManager.add_subscriber", "deserializer",
                lambda v: CommunicationManager().add_subscriber("args/t", deserializer=v)),
    codec_place("CommunicationManager.add_service", "response_serializer",
                lambda v: CommunicationManager().add_service("args/svc", print,
                                                             response_serializer=v)),
    codec_place("CommunicationManager.add_service_client", "response_deserializer",
                lambda v: CommunicationManager().add_service_client("args/svc",
                                                                    response_deserializer=v)),
    codec_place("CommunicationManager.add_service_client existing", "response_deserializer",
                lambda v: manager_with_client(CommunicationManager).add_service_client(
                    "args/svc", response_deserializer=v)),
    codec_place("PublisherManager.add existing", "serializer",
                lambda v: manager_holding(PublisherManager, "_publishers", "args/t").add(
                    "args/t", serializer=v)),
    codec_place("PublisherManager.add_many existing", "serializer",
                lambda v: manager_holding(PublisherManager, "_publishers", "args/t").add_many(
                    [TopicConfig("args/t", serializer=v)])),
    codec_place("SubscriberManager.add existing", "deserializer",
                lambda v: manager_holding(SubscriberManager, "_subscribers", "args/t").add(
                    "args/t", deserializer=v)),
    codec_place("ServiceManager.add_service existing request", "request_deserializer",
                lambda v: manager_holding(ServiceManager, "_services", "args/svc").add_service(
                    "args/svc", print, request_deserializer=v)),
    codec_place("ServiceManager.add_service existing response", "response_serializer",
                lambda v: manager_holding(ServiceManager, "_services", "args/svc").add_service(
                    "args/svc", print, response_serializer=v)),
    codec_place("CommunicationManager.add_publisher existing", "serializer",
                lambda v: manager_holding(CommunicationManager, "_publishers", "args/t")
                .add_publisher("args/t", serializer=v)),
    codec_place("CommunicationManager.add_subscriber existing", "deserializer",
                lambda v: manager_holding(CommunicationManager, "_subscribers", "args/t")
                .add_subscriber("args/t", deserializer=v)),
    codec_place("CommunicationManager.add_service existing", "response_serializer",
                lambda v: manager_holding(CommunicationManager, "_services", "args/svc")
                .add_service("args/svc", print, response_serializer=v)),
]


@pytest.mark.parametrize("parameter, make", CODEC_PLACES)
def test_a_codec_that_can_never_work_is_refused_before_any_session_is_taken(
        logs, parameter, make):
    # The name of a codec, as in a configuration file, is the likely mistake.
    assert_refused_before_any_session(
        logs, lambda: make("json"), f"{parameter} must be callable or None, not str")


@pytest.fixture
def node(shared_session):
    with Node("args") as made:
        yield made
    assert made.publishers == made.subscribers == made.services == made.service_clients == {}


@pytest.mark.parametrize("parameter, create", [
    ("serializer", lambda node: node.create_publisher("t", serializer="json")),
    ("serializer", lambda node: node.create_rate_limited_publisher("t", 10.0, serializer="json")),
    ("deserializer", lambda node: node.create_subscriber("t", None, deserializer="json")),
    ("request_deserializer",
     lambda node: node.create_service("s", print, request_deserializer="json")),
    ("response_serializer",
     lambda node: node.create_service("s", print, response_serializer="json")),
    ("request_serializer", lambda node: node.create_service_client("c", request_serializer="json")),
    ("response_deserializer",
     lambda node: node.create_service_client("c", response_deserializer="json")),
])
def test_a_node_refuses_a_codec_that_can_never_work_and_keeps_nothing(
        node, logs, parameter, create):
    with pytest.raises(TypeError) as refusal:
        create(node)
    assert str(refusal.value) == f"{parameter} must be callable or None, not str"
    assert logs.messages("warning") + logs.messages("error") == []


def echo_service(**codecs):
    return Service("args/svc", lambda request: request, session=RecordingSession(), **codecs)


def echo(srv, data):
    query = FakeQuery(data)
    srv._on_query(query)
    return [payload for _, payload in query.replies]


# The objects that call any codec that is not None.
CALLED_UNLESS_NONE = [
    pytest.param("serializer", lambda v: Publisher("args/t", RecordingSession(), serializer=v),
                 id="Publisher"),
    pytest.param("request_serializer", lambda v: client(request_serializer=v),
                 id="ServiceClient request"),
    pytest.param("response_deserializer", lambda v: client(response_deserializer=v),
                 id="ServiceClient response"),
]

# The objects that call a codec that tests true.
CALLED_WHEN_TRUE = [
    pytest.param("deserializer", lambda v: subscriber(deserializer=v), id="Subscriber"),
    pytest.param("request_deserializer", lambda v: echo_service(request_deserializer=v),
                 id="Service request"),
    pytest.param("response_serializer", lambda v: echo_service(response_serializer=v),
                 id="Service response"),
]

FALSE_VALUES = [0, "", False, b"", ()]


def type_name(value):
    return "numpy.ndarray" if isinstance(value, np.ndarray) else type(value).__name__


@pytest.mark.parametrize("parameter, make", CALLED_UNLESS_NONE)
@pytest.mark.parametrize("value", [*FALSE_VALUES, 5, np.array([1, 2])], ids=repr)
def test_a_codec_called_unless_it_is_none_must_be_callable(parameter, make, value):
    with pytest.raises(TypeError) as refusal:
        make(value)
    assert str(refusal.value) == f"{parameter} must be callable or None, not {type_name(value)}"


@pytest.mark.parametrize("parameter, make", CALLED_WHEN_TRUE)
@pytest.mark.parametrize("value", [5, "json", np.array([1, 2]), np.array([])], ids=repr)
def test_a_codec_called_when_true_must_be_callable_or_false(parameter, make, value):
    with pytest.raises(TypeError) as refusal:
        make(value)
    assert str(refusal.value) == f"{parameter} must be callable or None, not {type_name(value)}"


@pytest.mark.parametrize("value", FALSE_VALUES, ids=repr)
def test_a_false_codec_means_no_conversion_where_truth_decides(value):
    sub = subscriber(deserializer=value)
    sub._on_sample(FakeSample(b"x"))
    assert sub.deserializer is value and sub.get_latest() == b"x"
    assert echo(echo_service(request_deserializer=value, response_serializer=value), b"x") == [b"x"]


# ---- call time-outs ----------------------------------------------------------
#
# Zenoh refuses a query's time-out that is NaN, negative or beyond its longest
# duration ("negative timeout"), and every call then fails. A time-out longer
# than Zenoh's longest (infinity included) waits without end instead, as an
# infinite wait for a message does; NaN and negative ones are refused where
# they are given.


def timeout_place(label, make):
    return pytest.param(make, id=label)


CALL_TIMEOUT_PLACES = [
    timeout_place("ServiceClient", lambda t: ServiceClient("args/svc", timeout=t)),
    timeout_place("ServiceClient.call", lambda t: client().call(1, timeout=t)),
    timeout_place("call_service", lambda t: tessmir.call_service("args/svc", 1, t)),
    timeout_place("ServiceManager.add_client", lambda t: ServiceManager().add_client(
        "args/svc", timeout=t)),
    timeout_place("ServiceManager.add_client existing", lambda t: manager_with_client().add_client(
        "args/svc", timeout=t)),
    timeout_place("ServiceManager.call", lambda t: ServiceManager().call("args/svc", 1, t)),
    timeout_place("ServiceManager.call existing", lambda t: manager_with_client().call(
        "args/svc", 1, t)),
    timeout_place("CommunicationManager.add_service_client",
                  lambda t: CommunicationManager().add_service_client("args/svc", timeout=t)),
    timeout_place("CommunicationManager.add_service_client existing",
                  lambda t: manager_with_client(CommunicationManager).add_service_client(
                      "args/svc", timeout=t)),
    timeout_place("CommunicationManager.call_service",
                  lambda t: CommunicationManager().call_service("args/svc", 1, t)),
]


@pytest.mark.parametrize("make", CALL_TIMEOUT_PLACES)
@pytest.mark.parametrize("timeout, shown", [
    (math.nan, "nan"), (-1, "-1"), (-0.25, "-0.25"), (-math.inf, "-inf"), (np.float32(-1), "-1.0"),
])
def test_a_call_timeout_zenoh_cannot_honour_is_refused_where_it_is_given(
        logs, make, timeout, shown):
    opened = tessmir.get_session_manager()._session
    with pytest.raises(ValueError) as refusal:
        make(timeout)
    assert str(refusal.value) == f"timeout must be 0 or more, not {shown}"
    assert tessmir.get_session_manager()._session is opened
    assert logs.messages("warning") + logs.messages("error") == []


def test_a_node_refuses_a_call_timeout_zenoh_cannot_honour(node):
    with pytest.raises(ValueError, match="^timeout must be 0 or more, not nan$"):
        node.create_service_client("c", timeout=math.nan)


def test_a_clients_own_timeout_that_zenoh_cannot_honour_fails_the_call(logs):
    cli = client()
    cli.timeout = -1
    assert cli.call(1) is None
    assert cli.session.queries == [] and cli.get_stats()["call_count"] == 0
    assert logs.messages("error") == [
        "Failed to call service 'args/svc': timeout must be 0 or more, not -1"]


@pytest.fixture
def echo_over_zenoh(shared_session):
    with Service("args/echo", lambda request: request, request_deserializer=None,
                 response_serializer=None):
        yield


# None leaves the time-out to Zenoh; what lies beyond Zenoh's longest
# duration (2**64 s) waits without end.
@pytest.mark.parametrize("timeout", [
    None, 2, 0.5, np.float32(0.5), np.float64(0.5), np.int64(3), True,
    math.inf, 1e20, 2**64,
], ids=repr)
def test_every_call_timeout_a_call_can_honour_gets_the_reply(echo_over_zenoh, logs, timeout):
    codecs = {"request_serializer": None, "response_deserializer": None}
    assert ServiceClient("args/echo", timeout=timeout, **codecs).call(b"a") == b"a"
    assert tessmir.call_service("args/echo", b"b", timeout, **codecs) == b"b"
    if timeout is not None:
        assert ServiceClient("args/echo", **codecs).call(b"c", timeout=timeout) == b"c"
    assert logs.messages("warning") + logs.messages("error") == []


# ---- the warning of a call without a reply -------------------------------------


@pytest.mark.parametrize("own, given, within", [
    (5.0, None, "within 5.0s"),
    (5.0, True, "within 1.0s"),
    (5.0, 2, "within 2s"),
    (np.float32(0.5), None, "within 0.5s"),
    (5.0, np.float64(0.25), "within 0.25s"),
    (None, None, "within Zenoh's default time-out"),
    (None, math.inf, "without a time limit"),
    (2**64, None, "without a time limit"),
], ids=repr)
def test_the_warning_of_a_call_without_reply_shows_the_seconds_it_waited(logs, own, given, within):
    assert client(timeout=own).call(1, timeout=given) is None
    assert logs.messages("warning") == [f"No response from service 'args/svc' {within}"]


# ---- errors that name their parameter -------------------------------------------


def rate_limited(**kwargs):
    return RateLimitedPublisher("args/t", 10.0, RecordingSession(), serializer=None, **kwargs)


@pytest.mark.parametrize("make, message", [
    refused("rate text", lambda: RateLimitedPublisher("args/t", "30"),
            "rate must be a real number, not str"),
    refused("set_rate text", lambda: rate_limited().set_rate("30"),
            "rate must be a real number, not str"),
    refused("Publisher session", lambda: Publisher("args/t", session="abc"),
            "session must be a Zenoh session or None, not str"),
    refused("RateLimitedPublisher session", lambda: RateLimitedPublisher("args/t", 10.0, "abc"),
            "session must be a Zenoh session or None, not str"),
    refused("Subscriber session", lambda: Subscriber("args/t", session="abc"),
            "session must be a Zenoh session or None, not str"),
    refused("BufferedSubscriber session", lambda: BufferedSubscriber("args/t", session=7447),
            "session must be a Zenoh session or None, not int"),
    refused("Service session", lambda: Service("args/svc", print, "abc"),
            "session must be a Zenoh session or None, not str"),
    refused("Publisher qos", lambda: Publisher("args/t", qos="reliable"),
            "qos must be a mapping or None, not str"),
    refused("RateLimitedPublisher qos", lambda: RateLimitedPublisher("args/t", 10.0,
                                                                     qos="reliable"),
            "qos must be a mapping or None, not str"),
    refused("Publisher qos pairs", lambda: Publisher("args/t", qos=[("reliability", "reliable")]),
            "qos must be a mapping or None, not list"),
    refused("PublisherManager.add qos", lambda: PublisherManager().add("args/t", qos="reliable"),
            "qos must be a mapping or None, not str"),
    refused("PublisherManager.add_many qos", lambda: PublisherManager().add_many(
        [TopicConfig("args/t", qos="reliable")]), "qos must be a mapping or None, not str"),
    refused("CommunicationManager.add_publisher qos", lambda: CommunicationManager().add_publisher(
        "args/t", qos="reliable"), "qos must be a mapping or None, not str"),
    # An add under a name the manager holds already checks what a first add does.
    refused("PublisherManager.add existing qos", lambda: manager_holding(
        PublisherManager, "_publishers", "args/t").add("args/t", qos="reliable"),
            "qos must be a mapping or None, not str"),
    refused("SubscriberManager.add callback", lambda: SubscriberManager().add(
        "args/t", callback=5), "callback must be callable or None, not int"),
    refused("SubscriberManager.add existing callback", lambda: manager_holding(
        SubscriberManager, "_subscribers", "args/t").add("args/t", callback=5),
            "callback must be callable or None, not int"),
    refused("SubscriberManager.add buffer_size", lambda: SubscriberManager().add(
        "args/t", buffer_size=2.5), "buffer_size must be an integer, not float"),
    refused("SubscriberManager.add existing buffer_size", lambda: manager_holding(
        SubscriberManager, "_subscribers", "args/t").add("args/t", buffer_size=2.5),
            "buffer_size must be an integer, not float"),
    refused("SubscriberManager.add_many existing buffer_size", lambda: manager_holding(
        SubscriberManager, "_subscribers", "args/t").add_many(
            [TopicConfig("args/t", buffer_size=2.5)]), "buffer_size must be an integer, not float"),
    refused("CommunicationManager.add_subscriber existing callback", lambda: manager_holding(
        CommunicationManager, "_subscribers", "args/t").add_subscriber("args/t", callback=5),
            "callback must be callable or None, not int"),
    refused("ServiceManager.add_service handler", lambda: ServiceManager().add_service(
        "args/svc", 5), "handler must be callable, not int"),
    refused("ServiceManager.add_service existing handler", lambda: manager_holding(
        ServiceManager, "_services", "args/svc").add_service("args/svc", 5),
            "handler must be callable, not int"),
    refused("CommunicationManager.add_service existing handler", lambda: manager_holding(
        CommunicationManager, "_services", "args/svc").add_service("args/svc", 5),
            "handler must be callable, not int"),
])
def test_an_argument_that_can_never_work_is_named_where_it_is_given(logs, make, message):
    assert_refused_before_any_session(logs, make, message)


# A rate the limiter refuses is refused as the limiter refuses it, before the
# publisher takes the shared session for a publisher that cannot be made.
@pytest.mark.parametrize("rate", [0, -5.0, math.nan, math.inf, 1e10], ids=repr)
def test_a_rate_the_limiter_refuses_is_refused_before_any_session(logs, rate):
    with pytest.raises(ValueError) as limiter_refusal:
        RateLimiter(rate)
    manager = tessmir.get_session_manager()
    assert manager._session is None
    with pytest.raises(ValueError) as refusal:
        RateLimitedPublisher("args/t", rate)
    assert str(refusal.value) == str(limiter_refusal.value)
    assert manager._session is None and "args/t" not in manager._publishers
    assert logs.messages("warning") + logs.messages("error") == []


@pytest.mark.parametrize("make, error, message", [
    (lambda node: node.spin_once("2"), TypeError, "timeout must be a real number, not str"),
    (lambda node: node.spin_once(-1), ValueError, "timeout must be 0 or more, not -1"),
    (lambda node: node.spin_once(math.nan), ValueError, "timeout must be 0 or more, not nan"),
    (lambda node: node.create_rate_limited_publisher("t", "30"), TypeError,
     "rate must be a real number, not str"),
    (lambda node: node.create_publisher("t", qos="reliable"), TypeError,
     "qos must be a mapping or None, not str"),
    (lambda node: node.create_rate_limited_publisher("t", 10.0, qos="reliable"), TypeError,
     "qos must be a mapping or None, not str"),
])
def test_a_node_names_the_argument_that_can_never_work(node, logs, make, error, message):
    with pytest.raises(error) as refusal:
        make(node)
    assert str(refusal.value) == message
    assert logs.messages("warning") + logs.messages("error") == []


class GetOnly:
    def get(self, key, default=None):
        return {"reliability": "reliable"}.get(key, default)


@pytest.mark.parametrize("qos", [None, {}, [], "", GetOnly()], ids=repr)
def test_every_qos_that_works_is_taken(qos):
    Publisher("args/t", RecordingSession(), serializer=None, qos=qos)
    rate_limited(qos=qos)


def test_a_subscriber_takes_any_qos_and_ignores_it():
    subscriber(qos="reliable")
    subscriber(BufferedSubscriber, qos=[("reliability", "reliable")])


@pytest.mark.parametrize("rate", [30, 2.5, np.float32(30), np.int64(30), Decimal("30")],
                         ids=repr)
def test_every_real_rate_keeps_working(rate):
    pub = RateLimitedPublisher("args/t", rate, RecordingSession(), serializer=None)
    assert pub.get_rate() == rate
    pub.set_rate(rate)
    assert pub.get_rate() == rate
