"""One-call functions: the objects they make, and what they leave behind."""

import _thread
import gc
import threading

import pytest
import zenoh

import tessmir
from tessmir import UNSET
from tessmir.api import convenience
from tessmir.api import publisher as publisher_module
from tessmir.api import service as service_module
from tessmir.api import subscriber as subscriber_module
from tessmir.api.publisher import Publisher
from tessmir.api.service import Service, ServiceClient
from tessmir.api.subscriber import Subscriber

from apihelp import SessionProxy, until

# ---- call shapes, seen through recording stand-ins -------------------------


class StandIn:
    """Records how it was made, what was called on it and its shutdowns."""

    made = []
    fail = None  # raised by the operation the function performs

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs
        self.calls = []
        self.shutdowns = 0
        StandIn.made.append(self)

    def _use(self, name, args, kwargs, result):
        self.calls.append((name, args, kwargs))
        if StandIn.fail is not None:
            raise StandIn.fail
        return result

    def publish(self, *args, **kwargs):
        return self._use("publish", args, kwargs, "ignored")

    def wait_for_message(self, *args, **kwargs):
        return self._use("wait_for_message", args, kwargs, "message")

    def call(self, *args, **kwargs):
        return self._use("call", args, kwargs, "response")

    def shutdown(self):
        self.shutdowns += 1


CLASSES = ("Publisher", "Subscriber", "Service", "ServiceClient")


@pytest.fixture
def standins(monkeypatch):
    StandIn.made, StandIn.fail = [], None
    kinds = {}
    for name in CLASSES:
        kinds[name] = type(name, (StandIn,), {})
        monkeypatch.setattr(convenience, name, kinds[name])
    yield kinds
    StandIn.made, StandIn.fail = [], None


def codec(data):
    return data


def on_message(message):
    pass


OBJECT = object()  # the function hands the object back
CFG = "zenoh.json5"
CASES = [
    # function, arguments, class, made with (positional, keywords), call on it, result, shutdowns
    ("publish", ("t", "m"), "Publisher", ("t",), {"config": None, "serializer": UNSET},
     ("publish", ("m",), {}), None, 1),
    ("publish", ("t", "m", CFG, codec), "Publisher", ("t",), {"config": CFG, "serializer": codec},
     ("publish", ("m",), {}), None, 1),
    ("subscribe", ("t", on_message), "Subscriber", ("t",),
     {"callback": on_message, "config": None, "deserializer": UNSET}, None, OBJECT, 0),
    ("subscribe", ("t", None, CFG, None), "Subscriber", ("t",),
     {"callback": None, "config": CFG, "deserializer": None}, None, OBJECT, 0),
    ("subscribe_once", ("t",), "Subscriber", ("t",), {"config": None, "deserializer": UNSET},
     ("wait_for_message", (), {"timeout": 5.0}), "message", 1),
    ("subscribe_once", ("t", 0.5, CFG, codec), "Subscriber", ("t",),
     {"config": CFG, "deserializer": codec}, ("wait_for_message", (), {"timeout": 0.5}),
     "message", 1),
    ("get_latest", ("t",), "Subscriber", ("t",), {"config": None, "deserializer": UNSET},
     ("wait_for_message", (), {"timeout": 1.0}), "message", 1),
    ("get_latest", ("t", 2.0, CFG, None), "Subscriber", ("t",), {"config": CFG, "deserializer": None},
     ("wait_for_message", (), {"timeout": 2.0}), "message", 1),
    ("wait_for_message", ("t",), "Subscriber", ("t",), {"config": None, "deserializer": UNSET},
     ("wait_for_message", (), {"timeout": 5.0}), "message", 1),
    ("call_service", ("s",), "ServiceClient", ("s",),
     {"timeout": 5.0, "config": None, "request_serializer": UNSET, "response_deserializer": UNSET},
     ("call", (None,), {}), "response", 0),
    ("call_service", ("s", {"a": 1}, 0.5, CFG, None, codec), "ServiceClient", ("s",),
     {"timeout": 0.5, "config": CFG, "request_serializer": None, "response_deserializer": codec},
     ("call", ({"a": 1},), {}), "response", 0),
    ("serve", ("s", codec), "Service", ("s",),
     {"handler": codec, "config": None, "request_deserializer": UNSET,
      "response_serializer": UNSET}, None, OBJECT, 0),
    ("serve", ("s", codec, CFG, None, codec), "Service", ("s",),
     {"handler": codec, "config": CFG, "request_deserializer": None, "response_serializer": codec},
     None, OBJECT, 0),
]  # fmt: skip


@pytest.mark.parametrize("function, arguments, kind, args, kwargs, use, result, shutdowns", CASES)
def test_objects_are_made_and_used_as_documented(
    standins, function, arguments, kind, args, kwargs, use, result, shutdowns
):
    returned = getattr(convenience, function)(*arguments)
    (obj,) = StandIn.made
    assert type(obj) is standins[kind]
    assert obj.args == args and obj.kwargs == kwargs
    for key, value in kwargs.items():
        if not isinstance(value, float):
            assert obj.kwargs[key] is value  # handed on, never copied or replaced
    assert obj.calls == ([use] if use else [])
    assert returned is (obj if result is OBJECT else result) or returned == result
    assert obj.shutdowns == shutdowns


def test_keywords_are_accepted_for_every_parameter(standins):
    convenience.publish(topic="t", message="m", config=None, serializer=None)
    convenience.subscribe(topic="t", callback=None, config=None, deserializer=None)
    convenience.subscribe_once(topic="t", timeout=0.1, config=None, deserializer=None)
    convenience.get_latest(topic="t", timeout=0.1, config=None, deserializer=None)
    convenience.wait_for_message(topic="t", timeout=0.1, config=None, deserializer=None)
    convenience.call_service(service_name="s", request=1, timeout=0.1, config=None,
                             request_serializer=None, response_deserializer=None)
    convenience.serve(service_name="s", handler=codec, config=None, request_deserializer=None,
                      response_serializer=None)  # fmt: skip
    assert len(StandIn.made) == 7


@pytest.mark.parametrize("function, timeout", [("get_latest", 1.0), ("wait_for_message", 5.0)])
def test_waiting_functions_call_subscribe_once_as_it_is_now(monkeypatch, function, timeout):
    calls = []
    monkeypatch.setattr(convenience, "subscribe_once",
                        lambda *args, **kwargs: calls.append((args, kwargs)) or "got")  # fmt: skip
    assert getattr(convenience, function)("t") == "got"
    assert getattr(convenience, function)("t", 0.25, CFG, None) == "got"
    assert calls == [
        (("t",), {"timeout": timeout, "config": None, "deserializer": UNSET}),
        (("t",), {"timeout": 0.25, "config": CFG, "deserializer": None}),
    ]


@pytest.mark.parametrize("function", ["publish", "subscribe_once", "get_latest", "wait_for_message"])
@pytest.mark.parametrize("error", [ValueError("bad"), KeyboardInterrupt(), SystemExit(3)])
def test_shut_down_whatever_ends_the_call(standins, function, error):
    StandIn.fail = error
    with pytest.raises(type(error)) as raised:
        getattr(convenience, function)("t", "m") if function == "publish" else getattr(
            convenience, function
        )("t")
    assert raised.value is error
    (obj,) = StandIn.made
    assert obj.shutdowns == 1


def test_a_failing_shutdown_replaces_the_error_as_a_finally_block_would(standins):
    StandIn.fail = ValueError("publishing failed")
    raised_by_shutdown = []

    def failing_shutdown(self):
        raised_by_shutdown.append(RuntimeError("shutdown failed"))
        raise raised_by_shutdown[-1]

    standins["Publisher"].shutdown = failing_shutdown
    with pytest.raises(RuntimeError) as raised:
        convenience.publish("t", "m")
    assert raised.value is raised_by_shutdown[-1]
    assert raised.value.__context__ is StandIn.fail

    StandIn.fail = None
    with pytest.raises(RuntimeError) as raised:
        convenience.publish("t", "m")
    assert raised.value.__context__ is None


def test_the_module_namespace():
    assert convenience.__doc__ == "Convenience functions for quick one-off communication operations."
    assert not hasattr(convenience, "__all__")
    assert convenience.Publisher is Publisher and convenience.Subscriber is Subscriber
    assert convenience.Service is Service and convenience.ServiceClient is ServiceClient
    assert convenience.UNSET is UNSET


SUMMARIES = {
    "publish": "Quick publish without creating a Publisher object.",
    "subscribe": "Create a subscriber with a callback.",
    "subscribe_once": "Subscribe and wait for a single message then unsubscribe.",
    "get_latest": "Get the latest message on a topic.",
    "wait_for_message": "Wait for a message on a topic.",
    "call_service": "Quick service call without creating a ServiceClient.",
    "serve": "Create a service with a handler.",
}


@pytest.mark.parametrize("function, summary", SUMMARIES.items())
def test_documentation(function, summary):
    doc = getattr(convenience, function).__doc__
    assert f"\n\n{summary}\n" in doc
    assert "\nArgs:\n" in doc and "\nRaises:\n" in doc
    assert ("\nReturns:\n" in doc) == (function != "publish")


# ---- over Zenoh on loopback --------------------------------------------------


def keep_publishing(session, topic, message, seen_registered, stop):
    """Publishes on `session` until stopped, noting whether the one-call
    function's subscriber was registered meanwhile."""
    pub = Publisher(topic, session=session, serializer=None)
    while not stop.wait(0.02):
        seen_registered.append(topic in tessmir.get_active_topics()["subscribers"])
        pub.publish(message)
    pub.shutdown()


@pytest.mark.parametrize("function", ["subscribe_once", "get_latest", "wait_for_message"])
def test_waiting_functions_receive_the_next_message(shared_session, function):
    topic = f"c/{function}"
    seen_registered, stop = [], threading.Event()
    publisher = threading.Thread(target=keep_publishing,
                                 args=(shared_session, topic, b"raw", seen_registered, stop))  # fmt: skip
    publisher.start()
    try:
        message = getattr(convenience, function)(topic, timeout=5.0, deserializer=None)
    finally:
        stop.set()
        publisher.join(5.0)
    assert message == b"raw"
    assert any(seen_registered)  # standalone: registered while it waited
    assert topic not in tessmir.get_active_topics()["subscribers"]


@pytest.mark.parametrize("timeout", [0.2, 0, -1])
def test_time_out_gives_none_and_leaves_nothing(shared_session, timeout):
    assert convenience.get_latest("c/silent", timeout=timeout) is None
    assert tessmir.get_active_topics() == {"publishers": [], "subscribers": []}


def test_publish_reaches_a_subscriber(shared_session, raw_peer):
    received = []
    sub = raw_peer.declare_subscriber("c/pub", lambda s: received.append(s.payload.to_bytes()))
    assert until(lambda: convenience.publish("c/pub", {"n": 1}) or received, timeout=5.0)
    assert received[0] == tessmir.serialize_auto({"n": 1})
    # a byte string goes unchanged
    assert until(lambda: convenience.publish("c/pub", b"\x0araw") or b"\x0araw" in received)
    assert tessmir.get_active_topics()["publishers"] == []
    sub.undeclare()


def test_serve_and_call_service(shared_session):
    service = convenience.serve("c/add", lambda req: None if req is None else req["a"] + 1)
    try:
        assert tessmir.get_session_manager()._services["c/add"] is service
        assert convenience.call_service("c/add", {"a": 41}, timeout=5.0) == 42
        assert convenience.call_service("c/add", timeout=5.0) is None  # request None
        assert service.get_stats()["request_count"] == 2
    finally:
        service.shutdown()
    assert convenience.call_service("c/absent", timeout=0.2) is None


def test_subscribe_hands_back_a_live_subscriber(shared_session, raw_peer):
    received = []
    sub = convenience.subscribe("c/sub", received.append, deserializer=None)
    try:
        assert tessmir.get_session_manager()._subscribers["c/sub"] is sub
        assert until(lambda: raw_peer.put("c/sub", b"m") or received)
    finally:
        sub.shutdown()
    stored = convenience.subscribe("c/store", None)
    assert stored.callback is None
    stored.shutdown()


# ---- failures leave no declared entity and no registry entry ---------------


class RegistryFull:
    """The real session manager, except that registering stores the object
    and then fails."""

    def __init__(self, manager):
        self._manager = manager

    def __getattr__(self, name):
        attribute = getattr(self._manager, name)
        if not name.startswith("register_"):
            return attribute

        def register(name, obj):
            attribute(name, obj)
            raise RuntimeError("registry full")

        return register


ONE_CALLS = [
    ("publish", ("c/fail", "m")),
    ("subscribe", ("c/fail", None)),
    ("subscribe_once", ("c/fail", 5.0)),
    ("get_latest", ("c/fail", 5.0)),
    ("wait_for_message", ("c/fail", 5.0)),
    ("serve", ("c/fail", codec)),
]


@pytest.fixture
def broken_registry(shared_session, monkeypatch):
    proxy = SessionProxy(shared_session)
    manager = RegistryFull(tessmir.get_session_manager())
    for module in (publisher_module, subscriber_module, service_module):
        monkeypatch.setattr(module, "get_session", lambda config: proxy)
        monkeypatch.setattr(module, "get_session_manager", lambda: manager)
    return proxy


def nothing_left(proxy):
    registries = tessmir.get_session_manager().get_stats()
    assert all(not entries for entries in registries.values()), registries
    for entity in proxy.declared:
        with pytest.raises(zenoh.ZError, match="Undeclared"):
            entity.undeclare()
    return True


@pytest.mark.parametrize("function, arguments", ONE_CALLS)
def test_failed_creation_leaves_nothing(broken_registry, function, arguments, logs):
    with pytest.raises(RuntimeError, match="registry full"):
        getattr(convenience, function)(*arguments)
    assert len(broken_registry.declared) == 1
    assert nothing_left(broken_registry)
    assert any(m.startswith("Failed to create") for m in logs.messages("error"))
    assert logs.messages("warning") == []


@pytest.mark.parametrize("function, arguments", ONE_CALLS)
def test_refused_key_expression_leaves_nothing(shared_session, function, arguments):
    with pytest.raises(zenoh.ZError, match="Invalid Key Expr"):
        getattr(convenience, function)("c//bad", *arguments[1:])
    assert nothing_left(SessionProxy(shared_session))


@pytest.mark.parametrize("function", ["subscribe_once", "get_latest", "wait_for_message"])
def test_interrupted_wait_leaves_nothing(shared_session, monkeypatch, ctrl_c_raises, function):
    made = []

    class Kept(Subscriber):
        def __init__(self, *args, **kwargs):
            made.append(self)
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(convenience, "Subscriber", Kept)

    def interrupt_once_waiting():
        if until(lambda: "c/int" in tessmir.get_active_topics()["subscribers"]):
            _thread.interrupt_main()

    interrupter = threading.Thread(target=interrupt_once_waiting)
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            getattr(convenience, function)("c/int", timeout=10.0)
    finally:
        interrupter.join(10.0)
    assert "c/int" not in tessmir.get_active_topics()["subscribers"]
    (sub,) = made
    with pytest.raises(zenoh.ZError, match="Undeclared"):
        sub.zenoh_subscriber.undeclare()
    made.clear()
    del sub
    gc.collect()  # the interrupt's traceback holds the subscriber in a cycle
