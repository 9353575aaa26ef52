"""The communication manager: its three managers, the operations it hands on
to them unchanged, the combined statistics and the shutdown order."""

import pytest

from tessmir.patterns import manager as manager_module
from tessmir.patterns.manager import (
    CommunicationManager,
    PublisherManager,
    ServiceManager,
    SubscriberManager,
)

from managerhelp import standins  # noqa: F401  (fixture)

RESULT = object()


class Recorder:
    """Stands in for one of the three managers: every call is recorded in a
    list shared by the three, and answers RESULT (or raises `error`)."""

    def __init__(self, *args, **kwargs):
        self.init = (args, kwargs)
        self.error = None
        self.log = None

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)

        def method(*args, **kwargs):
            self.log.append((self.field, name, args, kwargs))
            if self.error is not None:
                raise self.error
            return RESULT

        return method


@pytest.fixture
def recorded(monkeypatch):
    """A communication manager built on three recording managers."""
    for name in ("PublisherManager", "SubscriberManager", "ServiceManager"):
        monkeypatch.setattr(manager_module, name, type(name, (Recorder,), {}))
    config = object()
    manager = CommunicationManager(config)
    log = []
    for field in ("publishers", "subscribers", "services"):
        recorder = getattr(manager, field)
        recorder.field, recorder.log = field, log
        assert recorder.init == ((config,), {})
    return manager, log


def test_construction(logs):
    config = object()
    manager = CommunicationManager(config)
    assert list(vars(manager)) == ["publishers", "subscribers", "services"]
    assert type(manager.publishers) is PublisherManager
    assert type(manager.subscribers) is SubscriberManager
    assert type(manager.services) is ServiceManager
    assert all(getattr(manager, f)._config is config for f in vars(manager))
    assert logs.messages("info") == [
        "PublisherManager initialized",
        "SubscriberManager initialized",
        "ServiceManager initialized",
        "CommunicationManager initialized",
    ]
    assert CommunicationManager().publishers._config is None
    assert manager.get_stats() == {
        "publishers": {},
        "subscribers": {},
        "services": {"services": {}, "clients": {}},
    }


def test_constructor_failure_goes_out(monkeypatch):
    def refuse(config):
        raise RuntimeError("no subscribers today")

    monkeypatch.setattr(manager_module, "SubscriberManager", refuse)
    with pytest.raises(RuntimeError, match="no subscribers today"):
        CommunicationManager()


QOS = {"reliability": "reliable"}


@pytest.mark.parametrize(
    "operation, args, kwargs, forwarded",
    [
        ("add_publisher", ("t",), {}, ("publishers", "add", ("t",), {})),
        ("add_publisher", (), {"topic": "t", "qos": QOS}, ("publishers", "add", (), {"topic": "t", "qos": QOS})),
        ("add_publisher", ("t", None), {"qos": QOS}, ("publishers", "add", ("t", None), {"qos": QOS})),
        ("add_subscriber", ("t", print), {"buffer_size": 3}, ("subscribers", "add", ("t", print), {"buffer_size": 3})),
        ("add_service", ("s",), {"handler": print}, ("services", "add_service", ("s",), {"handler": print})),
        ("add_service_client", ("s",), {"timeout": 1.0}, ("services", "add_client", ("s",), {"timeout": 1.0})),
        ("add_service_client", (), {"bogus": 1}, ("services", "add_client", (), {"bogus": 1})),
        ("publish", ("t", {"m": 1}), {}, ("publishers", "publish", ("t", {"m": 1}), {})),
        ("publish", (), {"topic": "t", "message": 2}, ("publishers", "publish", ("t", 2), {})),
        ("get_latest", ("t",), {}, ("subscribers", "get_latest", ("t",), {})),
        ("call_service", ("s",), {}, ("services", "call", ("s", None, None), {})),
        ("call_service", ("s", b"r"), {"timeout": 2.0}, ("services", "call", ("s", b"r", 2.0), {})),
    ],
)
def test_operations_are_handed_on_unchanged(operation, args, kwargs, forwarded, recorded):
    manager, log = recorded
    assert getattr(manager, operation)(*args, **kwargs) is RESULT
    assert log == [forwarded]

    getattr(manager, forwarded[0]).error = LookupError("from the target")
    with pytest.raises(LookupError, match="from the target"):
        getattr(manager, operation)(*args, **kwargs)


def test_a_wrong_argument_raises_the_target_operations_error(standins):
    manager = CommunicationManager()
    with pytest.raises(TypeError):
        manager.add_publisher()
    with pytest.raises(TypeError):
        manager.add_service_client("s", colour="red")
    assert manager.publishers.get_topics() == [] and manager.services.get_client_names() == []


def test_duplicates_through_the_adders(standins, logs):
    manager = CommunicationManager()
    first = manager.add_publisher(topic="t", qos=QOS)
    assert manager.add_publisher("t") is first
    client = manager.add_service_client("s")
    assert manager.add_service_client("s", timeout=9.0) is client
    assert logs.messages("warning") == [
        "Publisher for 't' already exists",
        "Client for 's' already exists",
    ]


def test_statistics(recorded):
    manager, log = recorded
    stats = manager.get_stats()
    assert list(stats) == ["publishers", "subscribers", "services"]
    assert all(v is RESULT for v in stats.values())
    assert [entry[:2] for entry in log] == [
        ("publishers", "get_stats"),
        ("subscribers", "get_stats"),
        ("services", "get_stats"),
    ]


def test_shutdown_order_and_lines(standins, logs):
    manager = CommunicationManager()
    manager.add_service("s", print)
    manager.add_subscriber("t")
    manager.add_publisher("t")
    client = manager.add_service_client("s")
    standins.events.clear()
    logs.clear()
    for _ in range(2):
        assert manager.shutdown() is None
        assert logs.messages("info")[-4:] == [
            "PublisherManager shutdown",
            "SubscriberManager shutdown",
            "ServiceManager shutdown",
            "CommunicationManager shutdown",
        ]
    assert standins.events == [
        ("Publisher", "shutdown", "t"),
        ("Subscriber", "shutdown", "t"),
        ("Service", "shutdown", "s"),
    ]
    assert [c[0] for c in client.calls] == ["new"]
    manager.add_publisher("t")  # still usable
    assert manager.publishers.get_topics() == ["t"]


def test_with_block(recorded):
    manager, log = recorded
    with pytest.raises(ValueError, match="inside"):
        with manager as bound:
            assert bound is manager
            raise ValueError("inside")
    assert [entry[:2] for entry in log] == [
        ("publishers", "shutdown"),
        ("subscribers", "shutdown"),
        ("services", "shutdown"),
    ]
