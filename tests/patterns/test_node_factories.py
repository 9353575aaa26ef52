"""Node: construction, the shared session, name resolution and the five
factories (call shapes, storing, registration, the lock, real Zenoh)."""

import types

import pytest
import zenoh

import tessmir
import tessmir.api.publisher
from loguru import logger

from tessmir.core import session as session_module
from tessmir.core.constants import UNSET
from tessmir.patterns.node import Node

from nodehelp import make_node, manager, manager_calls, node_lock, standins, until  # noqa: F401

FIELDS = [
    "name",
    "namespace",
    "config",
    "publishers",
    "subscribers",
    "services",
    "service_clients",
    "_running",
    "_spin_thread",
    "_session_manager",
    "session",
]


# ---- construction and the shared session -------------------------------------


def test_defaults_fields_and_info_line(loopback_config, manager, logs):
    tessmir.get_session(loopback_config)
    node = Node()
    assert list(vars(node)) == FIELDS
    assert (node.name, node.namespace, node.config) == ("tessmir_node", "", None)
    assert (node.publishers, node.subscribers, node.services, node.service_clients) == ({}, {}, {}, {})
    assert node._running is False and node._spin_thread is None
    assert node._session_manager is manager
    assert node.session is tessmir.get_session()
    assert "Initialized node 'tessmir_node' in namespace ''" in logs.messages("INFO")


def test_first_node_opens_the_session_later_nodes_share_and_count(loopback_config, manager):
    first = Node("a", loopback_config, "ns")
    assert manager._config is loopback_config  # the first node's configuration opened it
    second = Node("b", "/nonexistent/zenoh.json5")  # ignored: a session is open
    assert second.session is first.session is tessmir.get_session()
    assert manager._reference_count == 3  # two nodes and the call just above
    assert (second.config, first.namespace) == ("/nonexistent/zenoh.json5", "ns")


def test_failed_session_fails_construction_without_counting(manager, monkeypatch, loopback_config):
    class NoZenoh:
        Config = zenoh.Config

        @staticmethod
        def open(conf):
            raise ConnectionError("no network")

    monkeypatch.setattr(session_module, "zenoh", NoZenoh)
    with pytest.raises(ConnectionError, match="no network"):
        Node("n", loopback_config)
    assert manager._reference_count == 0 and manager._session is None


# ---- names -------------------------------------------------------------------


@pytest.mark.parametrize(
    "namespace, topic, resolved",
    [
        ("robot1", "/camera/rgb", "robot1/camera/rgb"),
        ("", "/camera/rgb", "/camera/rgb"),
        ("", "///x", "///x"),
        ("robot1", "///status", "robot1/status"),
        ("robot1", "status/", "robot1/status/"),
        ("robot1", "", "robot1/"),
        ("robot1", "a//b/", "robot1/a//b/"),
        ("robot1/", "x", "robot1//x"),
        ("/robot1", "x", "/robot1/x"),
        (" robot1 ", " x", " robot1 / x"),
        (None, "/x", "/x"),
    ],
)
def test_resolution(namespace, topic, resolved):
    node = types.SimpleNamespace(namespace=namespace)
    assert Node._resolve_topic(node, topic) == resolved


# ---- factories: call shapes ------------------------------------------------------

CB, HANDLER, CODEC, QOS = print, len, repr, {"reliability": "reliable"}

# factory, arguments, class made, keyword arguments (in order), dictionary,
# registration, debug line
FACTORIES = [
    (
        "create_publisher",
        ("/cam",),
        "Publisher",
        [("topic", "r/cam"), ("session", "S"), ("serializer", UNSET), ("qos", None)],
        "publishers",
        "register_publisher",
        "Created publisher for topic 'r/cam'",
    ),
    (
        "create_publisher",
        ("cam", None, QOS),
        "Publisher",
        [("topic", "r/cam"), ("session", "S"), ("serializer", None), ("qos", QOS)],
        "publishers",
        "register_publisher",
        "Created publisher for topic 'r/cam'",
    ),
    (
        "create_rate_limited_publisher",
        ("cam", 10),
        "RateLimitedPublisher",
        [("topic", "r/cam"), ("session", "S"), ("rate", 10), ("serializer", UNSET), ("qos", None),
         ("burst", 1)],
        "publishers",
        "register_publisher",
        "Created rate-limited publisher for topic 'r/cam' at 10 Hz",
    ),
    (
        "create_rate_limited_publisher",
        ("cam", 2.5, CODEC, QOS, 4),
        "RateLimitedPublisher",
        [("topic", "r/cam"), ("session", "S"), ("rate", 2.5), ("serializer", CODEC), ("qos", QOS),
         ("burst", 4)],
        "publishers",
        "register_publisher",
        "Created rate-limited publisher for topic 'r/cam' at 2.5 Hz",
    ),
    (
        "create_subscriber",
        ("/cam", CB),
        "Subscriber",
        [("topic", "r/cam"), ("session", "S"), ("callback", CB), ("deserializer", UNSET),
         ("qos", None)],
        "subscribers",
        "register_subscriber",
        "Created subscriber for topic 'r/cam'",
    ),
    (
        "create_service",
        ("/move", HANDLER),
        "Service",
        [("service_name", "r/move"), ("session", "S"), ("handler", HANDLER),
         ("request_deserializer", UNSET), ("response_serializer", UNSET)],
        "services",
        "register_service",
        "Created service 'r/move'",
    ),
    (
        "create_service",
        ("move", HANDLER, None, CODEC),
        "Service",
        [("service_name", "r/move"), ("session", "S"), ("handler", HANDLER),
         ("request_deserializer", None), ("response_serializer", CODEC)],
        "services",
        "register_service",
        "Created service 'r/move'",
    ),
    (
        "create_service_client",
        ("move",),
        "ServiceClient",
        [("service_name", "r/move"), ("session", "S"), ("request_serializer", UNSET),
         ("response_deserializer", UNSET), ("timeout", 5.0)],
        "service_clients",
        None,
        "Created service client for 'r/move'",
    ),
    (
        "create_service_client",
        ("//move", CODEC, None, 0.5),
        "ServiceClient",
        [("service_name", "r/move"), ("session", "S"), ("request_serializer", CODEC),
         ("response_deserializer", None), ("timeout", 0.5)],
        "service_clients",
        None,
        "Created service client for 'r/move'",
    ),
]


@pytest.mark.parametrize("factory, args, kind, kwargs, field, register, line", FACTORIES)
def test_factory_call_shape_store_register_and_line(
    make_node, standins, manager_calls, logs, factory, args, kind, kwargs, field, register, line
):
    node = make_node("n", namespace="r")
    node.session = "S"  # handed on as read when the factory runs
    logs.clear()

    obj = getattr(node, factory)(*args)

    (made,) = standins.made
    assert obj is made and made.kind == kind
    assert made.args == () and made.kwargs == kwargs
    assert getattr(node, field) == {made.name: obj}
    expected_calls = [(register, made.name, obj)] if register else []
    assert manager_calls.calls == expected_calls
    assert logs.messages("DEBUG")[-1] == line


def test_classes_are_looked_up_when_the_factory_runs(make_node, monkeypatch):
    node = make_node()
    made = []

    class Late:
        def __init__(self, **kwargs):
            made.append(kwargs["topic"])

    monkeypatch.setattr(tessmir.api.publisher, "Publisher", Late)
    assert isinstance(node.create_publisher("late"), Late) and made == ["late"]


@pytest.mark.parametrize("register_fails", [False, True])
def test_stored_before_registered_and_logged(make_node, standins, manager_calls, logs, register_fails):
    node = make_node("n")
    seen = []

    def probe(method):
        if method == "register_subscriber":
            seen.append(dict(node.subscribers))
            if register_fails:
                raise RuntimeError("registry full")

    manager_calls.probe = probe
    logs.clear()
    if register_fails:
        with pytest.raises(RuntimeError, match="registry full"):
            node.create_subscriber("t", None)
    else:
        node.create_subscriber("t", None)
    (sub,) = standins.made
    assert seen == [{"t": sub}]
    assert node.subscribers == {"t": sub}  # stays stored whatever happens after
    assert ("Created subscriber for topic 't'" in logs.messages("DEBUG")) is not register_fails


def test_failed_creation_stores_and_registers_nothing(make_node, standins, manager_calls, logs):
    node = make_node("n")
    standins.fail["Service"] = ValueError("bad handler")
    logs.clear()
    with pytest.raises(ValueError, match="bad handler"):
        node.create_service("s", None)
    assert node.services == {} and manager_calls.calls == []
    assert logs.messages() == []


def test_lock_is_held_only_for_storing(make_node, standins, manager_calls, logs):
    node = make_node("n", namespace="r")
    lock = node_lock(node)
    states = []

    def probe(event):
        states.append((event, lock.locked()))

    class WatchedDict(dict):
        def __setitem__(self, key, value):
            states.append(("store", lock.locked()))
            super().__setitem__(key, value)

        def items(self):
            states.append(("copy", lock.locked()))
            return super().items()

    node.publishers = WatchedDict()
    standins.probe = manager_calls.probe = probe
    sink = logger.add(lambda m: probe("log"), filter="tessmir.patterns.node")
    try:
        node.create_publisher("p")
        node.create_subscriber("s", None)
        node.create_service("v", None)
        node.create_service_client("c")
        node.shutdown()
    finally:
        logger.remove(sink)
    assert ("store", True) in states and ("copy", True) in states
    held = [event for event, locked in states if locked and event not in ("store", "copy")]
    assert held == []
    assert {e for e, _ in states} >= {
        "create Publisher", "register_publisher", "log", "shutdown r/p", "unregister_publisher",
        "release_session",
    }


# ---- factories on real Zenoh -----------------------------------------------------


def subscribe_raw(peer, key):
    got = []
    sub = peer.declare_subscriber(key, lambda s: got.append(s.payload.to_bytes()))
    return got, sub


def test_namespaced_publisher_on_the_wire(make_node, raw_peer, manager):
    node = make_node("cam", namespace="robot1")
    pub = node.create_publisher("/camera/rgb", serializer=None)
    assert node.publishers == {"robot1/camera/rgb": pub}
    assert manager.get_active_topics()["publishers"] == ["robot1/camera/rgb"]
    got, sub = subscribe_raw(raw_peer, "robot1/camera/rgb")
    assert until(lambda: (pub.publish(b"frame"), got)[1])
    assert got[0] == b"frame"
    sub.undeclare()


def test_namespaced_service_and_client(make_node, manager):
    node = make_node("arm", namespace="arm")
    srv = node.create_service("/move", lambda req: {"moved": req["to"]})
    client = node.create_service_client("move")
    assert srv.service_name == client.service_name == "arm/move"
    assert node.services == {"arm/move": srv} and node.service_clients == {"arm/move": client}
    assert manager.get_active_services() == ["arm/move"]
    assert manager._services["arm/move"] is srv
    assert client.wait_for_service(5.0)
    assert client.call({"to": 3}) == {"moved": 3}


@pytest.mark.parametrize("namespace, topic", [("", "/camera/rgb"), ("robot1/", "x"), ("robot1", "status/")])
def test_names_zenoh_refuses_fail_the_factory_and_leave_nothing(make_node, manager, namespace, topic):
    # Resolution keeps these slashes; Zenoh's key expressions do not allow
    # them, and the declaration's error reaches the caller.
    node = make_node("n", namespace=namespace)
    before = manager.get_active_topics()
    with pytest.raises(Exception, match="Invalid Key Expr"):
        node.create_publisher(topic)
    assert node.publishers == {} and manager.get_active_topics() == before


def test_subscriber_keeps_its_default_buffer(make_node):
    sub = make_node().create_subscriber("t", None)
    assert sub.buffer_size == 1 and sub.topic == "t"


def test_replaced_publisher_stays_declared(make_node, raw_peer, manager):
    node = make_node()
    first = node.create_publisher("dup", serializer=None)
    second = node.create_publisher("dup", serializer=None)
    assert node.publishers == {"dup": second}
    assert manager._publishers["dup"] is second
    got, sub = subscribe_raw(raw_peer, "dup")
    assert until(lambda: (first.publish(b"old"), got)[1])
    assert got[0] == b"old"
    sub.undeclare()


def test_rate_limited_publisher_replaces_a_plain_one(make_node, manager, logs):
    node = make_node("n", namespace="r")
    node.create_publisher("cam")
    limited = node.create_rate_limited_publisher("cam", 10)
    assert isinstance(limited, tessmir.api.publisher.RateLimitedPublisher)
    assert node.publishers == {"r/cam": limited} and manager._publishers["r/cam"] is limited
    assert "Created rate-limited publisher for topic 'r/cam' at 10 Hz" in logs.messages("DEBUG")


def test_end_to_end_through_one_node(make_node):
    node = make_node("e2e", namespace="demo")
    received = []
    node.create_subscriber("/chatter", received.append)
    pub = node.create_publisher("chatter")
    node.create_service("add", lambda req: req["a"] + req["b"])
    client = node.create_service_client("/add")

    assert until(lambda: (pub.publish({"n": 1}), received)[1])
    assert received[0] == {"n": 1}
    assert client.wait_for_service(5.0)
    assert client.call({"a": 2, "b": 3}) == 5
