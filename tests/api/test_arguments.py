"""Arguments that can never work are refused at the call, with a TypeError
that names the parameter; every value that can work is taken as before."""

import functools
import gc
import threading

import numpy as np
import pytest

import tessmir
from tessmir.api import convenience
from tessmir import BufferedSubscriber, Node, Service, ServiceClient, Subscriber
from tessmir.patterns.manager import CommunicationManager, ServiceManager, SubscriberManager

from apihelp import FakeQuery, FakeSample, RecordingSession


def subscriber(cls=Subscriber, **kwargs):
    return cls("args/topic", session=RecordingSession(), deserializer=None, **kwargs)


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
])
def test_what_can_never_work_is_refused_at_the_call(logs, make, message):
    with pytest.raises(TypeError) as refusal:
        make()
    assert str(refusal.value) == message
    del refusal
    gc.collect()  # the refused object's destruction says nothing either
    assert logs.messages("warning") + logs.messages("error") == []


def client(**kwargs):
    return ServiceClient("args/svc", RecordingSession(), request_serializer=None,
                         response_deserializer=None, **kwargs)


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
    opened = tessmir.get_session_manager()._session
    test_what_can_never_work_is_refused_at_the_call(logs, make, message)
    assert tessmir.get_session_manager()._session is opened  # no session was taken for it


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


@pytest.mark.parametrize("capacity, kept", [
    (3, [b"2", b"3", b"4"]), (0, []), (-1, []), (True, [b"4"]), (np.int64(2), [b"3", b"4"]),
])
def test_every_integer_capacity_keeps_working(capacity, kept):
    sub = subscriber(buffer_size=capacity)
    for i in range(5):
        sub._on_sample(FakeSample(b"%d" % i))
    assert sub.get_buffer() == kept and sub.get_stats()["receive_count"] == 5


@pytest.mark.parametrize("handler", [bytes.upper, Callable(), lambda r: r])
def test_every_callable_handler_is_taken(handler):
    srv = service(handler)
    query = FakeQuery(b"x")
    srv._on_query(query)
    assert srv.handler is handler and len(query.replies) == 1
