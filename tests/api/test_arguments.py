"""Arguments that can never work are refused at the call, with a TypeError
that names the parameter; every value that can work is taken as before."""

import functools
import gc

import numpy as np
import pytest

from tessmir import BufferedSubscriber, Node, Service, ServiceClient, Subscriber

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


def test_a_node_passes_the_refusal_on_and_keeps_nothing(shared_session, logs):
    with Node("args") as node:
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
