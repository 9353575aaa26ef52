"""Fixtures and helpers for the node's tests: nodes on a loopback session,
recording stand-ins for the communication classes, a recording view of the
session manager, and bounded waiting."""

import gc

import pytest

import tessmir
import tessmir.api.publisher
import tessmir.api.service
import tessmir.api.subscriber
from tessmir.patterns.node import Node
from waiting import until  # noqa: F401  (re-exported)


def node_lock(node):
    """The node's own lock (kept out of its documented fields)."""
    return node._Node__lock


@pytest.fixture
def manager():
    """The process-wide session manager; its registries are put back as they
    were once the test is over (they outlive the shared session)."""
    mgr = tessmir.get_session_manager()
    saved = [(r, dict(r)) for r in (mgr._publishers, mgr._subscribers, mgr._services)]
    yield mgr
    for registry, content in saved:
        registry.clear()
        registry.update(content)


@pytest.fixture
def make_node(loopback_config, manager):
    """Builds nodes on the loopback session; shuts them down afterwards."""
    made = []

    def make(name="tessmir_node", namespace="", cls=Node):
        node = cls(name, loopback_config, namespace)
        made.append(node)
        return node

    yield make
    for node in made:
        node.shutdown()


CLASSES = [
    (tessmir.api.publisher, "Publisher"),
    (tessmir.api.publisher, "RateLimitedPublisher"),
    (tessmir.api.subscriber, "Subscriber"),
    (tessmir.api.service, "Service"),
    (tessmir.api.service, "ServiceClient"),
]


class StandIns:
    """Recording classes patched over the five communication classes.

    `made` lists the objects in the order they were made; each keeps the
    keyword arguments it got, in order. `probe(event)`, when set, runs as each
    object is made and shut down. `fail[kind]` makes construction raise."""

    def __init__(self, monkeypatch):
        self.made = []
        self.events = []
        self.fail = {}
        self.probe = None
        for module, kind in CLASSES:
            monkeypatch.setattr(module, kind, self._make_class(kind), raising=False)

    def _make_class(self, kind):
        standins = self

        class StandIn:
            def __init__(self, *args, **kwargs):
                if standins.probe:
                    standins.probe(f"create {kind}")
                if kind in standins.fail:
                    raise standins.fail[kind]
                self.kind = kind
                self.args = args
                self.kwargs = list(kwargs.items())
                self.name = kwargs.get("topic", kwargs.get("service_name"))
                self.shutdown_error = None
                standins.made.append(self)

            def shutdown(self):
                if standins.probe:
                    standins.probe(f"shutdown {self.name}")
                standins.events.append(("shutdown", self.kind, self.name))
                if self.shutdown_error is not None:
                    raise self.shutdown_error

        StandIn.__name__ = StandIn.__qualname__ = kind
        return StandIn


@pytest.fixture
def standins(monkeypatch):
    return StandIns(monkeypatch)


MANAGER_CALLS = [
    "register_publisher",
    "register_subscriber",
    "register_service",
    "unregister_publisher",
    "unregister_subscriber",
    "unregister_service",
    "release_session",
]


class ManagerCalls:
    """Records the node's calls of the session manager (which still run)."""

    def __init__(self, mgr, monkeypatch):
        self.calls = []
        self.probe = None
        for method in MANAGER_CALLS:
            monkeypatch.setattr(mgr, method, self._wrap(method, getattr(mgr, method)))

    def _wrap(self, method, real):
        def call(*args):
            if self.probe:
                self.probe(method)
            self.calls.append((method, *args))
            return real(*args)

        return call


@pytest.fixture
def manager_calls(manager, monkeypatch):
    # Objects of earlier tests that wait in reference cycles would otherwise
    # be destroyed, and unregister themselves, while this test records.
    gc.collect()
    return ManagerCalls(manager, monkeypatch)
