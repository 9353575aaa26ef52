"""The service manager's calls (through a stored client or a temporary one),
its two independent collections and its statistics."""

import pytest

import tessmir.api.service as service_module
from tessmir.patterns.manager import ServiceManager

from managerhelp import standins  # noqa: F401  (fixture)

CONFIG = object()


@pytest.mark.parametrize(
    "args, forwarded",
    [
        (("s",), ((None,), {"timeout": None})),
        (("s", {"q": 1}), (({"q": 1},), {"timeout": None})),
        (("s", b"r", 3.0), ((b"r",), {"timeout": 3.0})),
        (("s", b"r", 0), ((b"r",), {"timeout": 0})),
    ],
)
def test_call_through_the_stored_client(args, forwarded, standins):
    manager = ServiceManager(CONFIG)
    client = manager.add_client("s", timeout=1.0)
    assert manager.call(*args) == ("answer", "s")
    assert client.calls[-1] == ("call", *forwarded)
    assert standins.ServiceClient.created == [client]


@pytest.mark.parametrize(
    "timeout, own_timeout",
    [(None, 5.0), (0, 5.0), (0.0, 5.0), (2.0, 2.0), (7, 7)],
)
def test_call_without_a_stored_client_uses_a_temporary_one(timeout, own_timeout, standins):
    manager = ServiceManager(CONFIG)
    manager.add_client("other")
    assert manager.call("s", "req", timeout) == ("answer", "s")
    temporary = standins.ServiceClient.created[-1]
    assert temporary.args == ("s",)
    assert temporary.kwargs == {"config": CONFIG, "timeout": own_timeout}
    assert type(temporary.kwargs["timeout"]) is type(own_timeout)
    assert temporary.calls[-1] == ("call", ("req",), {"timeout": timeout})
    assert manager.get_client_names() == ["other"]

    manager.call("s", "req", timeout)
    assert standins.ServiceClient.created[-1] is not temporary


def test_failure_to_create_the_temporary_client_goes_out(standins):
    manager = ServiceManager()
    standins.ServiceClient.fail = OSError("no session")
    with pytest.raises(OSError, match="no session"):
        manager.call("s")
    assert manager.get_client_names() == []


def test_services_and_clients_are_independent(standins, logs):
    manager = ServiceManager()
    service = manager.add_service("s", print)
    client = manager.add_client("s")
    assert manager.get_service_names() == ["s"] and manager.get_client_names() == ["s"]
    manager.remove_service("s")
    assert manager.get_service_names() == [] and manager.get_client_names() == ["s"]
    assert [c[0] for c in service.calls] == ["new", "shutdown"]
    manager.remove_client("s")
    assert manager.get_client_names() == [] and [c[0] for c in client.calls] == ["new"]


def test_statistics(standins):
    manager = ServiceManager()
    assert manager.get_stats() == {"services": {}, "clients": {}}
    client = manager.add_client("c1")
    first = manager.add_service("s1", print)
    second = manager.add_service("s2", print)
    standins.events.clear()
    stats = manager.get_stats()
    assert list(stats) == ["services", "clients"]
    assert stats["services"] == {"s1": first.stats, "s2": second.stats}
    assert stats["clients"]["c1"] is client.stats
    # every service is asked before any client
    assert [(e[0], e[2]) for e in standins.events] == [
        ("Service", "s1"),
        ("Service", "s2"),
        ("ServiceClient", "c1"),
    ]


class RecordingSession:
    """Stands in for the shared session: records the queries and answers none."""

    def __init__(self):
        self.queries = []

    def get(self, key_expr, **kwargs):
        self.queries.append((key_expr, kwargs))
        return iter(())


@pytest.mark.parametrize(
    "client_timeout, call_timeout, query_timeout",
    [
        (None, None, 5.0),
        (None, 2.0, 2.0),
        (None, 0, 5.0),
        (1.0, None, 1.0),
        (1.0, 3.0, 3.0),
    ],
)
def test_time_out_of_the_query(client_timeout, call_timeout, query_timeout, monkeypatch, logs):
    session = RecordingSession()
    monkeypatch.setattr(service_module, "get_session", lambda config: session)
    manager = ServiceManager()
    if client_timeout is not None:
        manager.add_client("svc/t", timeout=client_timeout)
    assert manager.call("svc/t", b"x", call_timeout) is None
    ((key_expr, kwargs),) = session.queries
    assert key_expr == "svc/t" and kwargs["timeout"] == query_timeout
    assert logs.messages("warning")[-1] == f"No response from service 'svc/t' within {query_timeout}s"
