"""What the publisher, subscriber and service managers share: construction,
adding with duplicates refused, failed creation, removal, shutdown and the
with-statement, seen through recording stand-ins of the communication classes."""

import threading
from types import SimpleNamespace

import pytest

from tessmir import UNSET
from tessmir.patterns.manager import PublisherManager, ServiceManager, SubscriberManager

from managerhelp import standins  # noqa: F401  (fixture)


def handler(request):
    return request


def other_handler(request):
    return "other"


CONFIG = object()  # the managers hand their configuration on unchanged

KINDS = {
    "publisher": SimpleNamespace(
        manager=PublisherManager,
        cls="Publisher",
        add="add",
        remove="remove",
        names="get_topics",
        args=("t/a",),
        expected={"topic": "t/a", "serializer": UNSET, "config": CONFIG, "qos": None},
        full_args=("t/a", None, {"priority": "data_high"}),
        full_expected={
            "topic": "t/a",
            "serializer": None,
            "config": CONFIG,
            "qos": {"priority": "data_high"},
        },
        duplicate_args=("t/a", str, {"reliability": "reliable"}),
        added="Added publisher for 't/a'",
        duplicate="Publisher for 't/a' already exists",
        removed="Removed publisher for 't/a'",
        shut_down_on_remove=True,
    ),
    "subscriber": SimpleNamespace(
        manager=SubscriberManager,
        cls="Subscriber",
        add="add",
        remove="remove",
        names="get_topics",
        args=("t/a",),
        expected={
            "topic": "t/a",
            "callback": None,
            "deserializer": UNSET,
            "config": CONFIG,
            "buffer_size": 1,
        },
        full_args=("t/a", print, None, 10),
        full_expected={
            "topic": "t/a",
            "callback": print,
            "deserializer": None,
            "config": CONFIG,
            "buffer_size": 10,
        },
        duplicate_args=("t/a", repr, bytes, 3),
        added="Added subscriber for 't/a'",
        duplicate="Subscriber for 't/a' already exists",
        removed="Removed subscriber for 't/a'",
        shut_down_on_remove=True,
    ),
    "service": SimpleNamespace(
        manager=ServiceManager,
        cls="Service",
        add="add_service",
        remove="remove_service",
        names="get_service_names",
        args=("s/a", handler),
        expected={
            "service_name": "s/a",
            "handler": handler,
            "request_deserializer": UNSET,
            "response_serializer": UNSET,
            "config": CONFIG,
        },
        full_args=("s/a", handler, None, bytes),
        full_expected={
            "service_name": "s/a",
            "handler": handler,
            "request_deserializer": None,
            "response_serializer": bytes,
            "config": CONFIG,
        },
        duplicate_args=("s/a", other_handler, bytes, None),
        added="Added service 's/a'",
        duplicate="Service 's/a' already exists",
        removed="Removed service 's/a'",
        shut_down_on_remove=True,
    ),
    "client": SimpleNamespace(
        manager=ServiceManager,
        cls="ServiceClient",
        add="add_client",
        remove="remove_client",
        names="get_client_names",
        args=("s/a",),
        expected={
            "service_name": "s/a",
            "request_serializer": UNSET,
            "response_deserializer": UNSET,
            "timeout": 5.0,
            "config": CONFIG,
        },
        full_args=("s/a", None, bytes, 0.5),
        full_expected={
            "service_name": "s/a",
            "request_serializer": None,
            "response_deserializer": bytes,
            "timeout": 0.5,
            "config": CONFIG,
        },
        duplicate_args=("s/a", bytes, None, 9.0),
        added="Added client for 's/a'",
        duplicate="Client for 's/a' already exists",
        removed="Removed client for 's/a'",
        shut_down_on_remove=False,
    ),
}

SHUT_DOWN_ON_REMOVE = [k for k, v in KINDS.items() if v.shut_down_on_remove]

MANAGERS = [
    (PublisherManager, ["_publishers"], "PublisherManager"),
    (SubscriberManager, ["_subscribers"], "SubscriberManager"),
    (ServiceManager, ["_services", "_clients"], "ServiceManager"),
]


def make(kind, logs):
    case = KINDS[kind]
    manager = case.manager(CONFIG)
    logs.clear()
    return case, manager


def second_args(case):
    return ("t/b",) + case.args[1:] if case.args[0].startswith("t/") else ("s/b",) + case.args[1:]


@pytest.mark.parametrize("manager_cls, dicts, name", MANAGERS)
def test_construction(manager_cls, dicts, name, logs):
    manager = manager_cls()
    assert list(vars(manager)) == ["_config", *dicts, "_lock"]
    assert manager._config is None
    assert all(getattr(manager, d) == {} for d in dicts)
    assert type(manager._lock) is type(threading.Lock())
    assert logs.messages() == [f"{name} initialized"]
    assert logs.records[0]["level"].name == "INFO"
    assert type(manager).__bases__ == (object,)
    assert manager_cls(config=CONFIG)._config is CONFIG


@pytest.mark.parametrize("kind", KINDS)
def test_add_creates_with_keywords_then_refuses_duplicates(kind, standins, logs):
    case, manager = make(kind, logs)
    cls = getattr(standins, case.cls)
    created = getattr(manager, case.add)(*case.args)
    assert cls.created == [created]
    assert created.args == () and created.kwargs == case.expected
    assert [(r["level"].name, r["message"]) for r in logs.records] == [("DEBUG", case.added)]

    logs.clear()
    again = getattr(manager, case.add)(*case.duplicate_args)
    assert again is created and len(cls.created) == 1
    assert [(r["level"].name, r["message"]) for r in logs.records] == [("WARNING", case.duplicate)]
    assert getattr(manager, case.names)() == [case.args[0]]


@pytest.mark.parametrize("kind", KINDS)
def test_add_hands_every_argument_on_unchanged(kind, standins, logs):
    case, manager = make(kind, logs)
    created = getattr(manager, case.add)(*case.full_args)
    assert created.args == () and created.kwargs == case.full_expected


@pytest.mark.parametrize("kind", KINDS)
def test_failed_creation_stores_nothing_and_a_later_add_tries_again(kind, standins, logs):
    case, manager = make(kind, logs)
    cls = getattr(standins, case.cls)
    cls.fail = RuntimeError("no session")
    with pytest.raises(RuntimeError, match="no session"):
        getattr(manager, case.add)(*case.args)
    assert getattr(manager, case.names)() == []
    assert logs.messages() == []
    assert not manager._lock.locked()

    cls.fail = None
    created = getattr(manager, case.add)(*case.args)
    assert getattr(manager, case.names)() == [case.args[0]]
    assert cls.created[-1] is created and len(cls.created) == 2


@pytest.mark.parametrize("kind", KINDS)
def test_remove(kind, standins, logs):
    case, manager = make(kind, logs)
    assert getattr(manager, case.remove)("absent") is None
    assert logs.messages() == []

    first = getattr(manager, case.add)(*case.args)
    getattr(manager, case.add)(*second_args(case))
    seen_during_shutdown = []
    first.shutdown = lambda: seen_during_shutdown.append(getattr(manager, case.names)())
    logs.clear()

    assert getattr(manager, case.remove)(case.args[0]) is None
    # shut down first, deleted afterwards; a client is left untouched
    expected_seen = [[case.args[0], second_args(case)[0]]] if case.shut_down_on_remove else []
    assert seen_during_shutdown == expected_seen
    assert [c[0] for c in first.calls] == ["new"]
    assert logs.messages("debug") == [case.removed]

    # added again, the name comes last, with a new object
    again = getattr(manager, case.add)(*case.args)
    assert again is not first
    assert getattr(manager, case.names)() == [second_args(case)[0], case.args[0]]


@pytest.mark.parametrize("kind", SHUT_DOWN_ON_REMOVE)
def test_remove_whose_shutdown_raises_keeps_the_entry(kind, standins, logs):
    case, manager = make(kind, logs)
    created = getattr(manager, case.add)(*case.args)
    created.shutdown_error = RuntimeError("stuck")
    logs.clear()
    with pytest.raises(RuntimeError, match="stuck"):
        getattr(manager, case.remove)(case.args[0])
    assert getattr(manager, case.names)() == [case.args[0]]
    assert logs.messages() == [] and not manager._lock.locked()


@pytest.mark.parametrize("kind", SHUT_DOWN_ON_REMOVE)
def test_shutdown_twice_then_reuse(kind, standins, logs):
    case, manager = make(kind, logs)
    first = getattr(manager, case.add)(*case.args)
    second = getattr(manager, case.add)(*second_args(case))
    client = manager.add_client("c/kept") if case.manager is ServiceManager else None
    standins.events.clear()
    logs.clear()

    assert manager.shutdown() is None
    closing = f"{case.manager.__name__} shutdown"
    assert standins.events == [
        (case.cls, "shutdown", first.key),
        (case.cls, "shutdown", second.key),
    ]
    assert getattr(manager, case.names)() == []
    if client is not None:  # clients are dropped without a call
        assert manager.get_client_names() == []
        assert [c[0] for c in client.calls] == ["new"]
    assert logs.messages() == [closing] and logs.records[0]["level"].name == "INFO"

    manager.shutdown()
    assert len(standins.events) == 2
    assert logs.messages() == [closing, closing]

    getattr(manager, case.add)(*case.args)
    assert getattr(manager, case.names)() == [case.args[0]]


@pytest.mark.parametrize("kind", SHUT_DOWN_ON_REMOVE)
def test_shutdown_that_raises_leaves_the_collection(kind, standins, logs):
    case, manager = make(kind, logs)
    first = getattr(manager, case.add)(*case.args)
    getattr(manager, case.add)(*second_args(case))
    first.shutdown_error = RuntimeError("stuck")
    logs.clear()
    with pytest.raises(RuntimeError, match="stuck"):
        manager.shutdown()
    assert getattr(manager, case.names)() == [case.args[0], second_args(case)[0]]
    assert logs.messages() == [] and not manager._lock.locked()


@pytest.mark.parametrize("kind", SHUT_DOWN_ON_REMOVE)
def test_with_block_shuts_down_and_lets_the_error_go_on(kind, standins, logs):
    case, manager = make(kind, logs)
    with pytest.raises(ValueError, match="inside"):
        with manager as bound:
            assert bound is manager
            created = getattr(manager, case.add)(*case.args)
            raise ValueError("inside")
    assert [c[0] for c in created.calls] == ["new", "shutdown"]
    assert getattr(manager, case.names)() == []
    assert logs.messages("info") == [f"{case.manager.__name__} shutdown"]

    with manager:
        pass
    assert logs.messages("info") == [f"{case.manager.__name__} shutdown"] * 2


@pytest.mark.parametrize(
    "manager_cls, readers",
    [
        (PublisherManager, ["get", "remove"]),
        (SubscriberManager, ["get", "get_latest", "wait_for_message", "remove"]),
        (ServiceManager, ["remove_service", "remove_client"]),
    ],
)
def test_unknown_names_are_answered_with_none(manager_cls, readers, standins, logs):
    manager = manager_cls()
    logs.clear()
    for reader in readers:
        assert getattr(manager, reader)("nobody") is None
    assert logs.messages() == []
    assert all(not getattr(standins, k).created for k in ("Publisher", "Subscriber", "Service"))
