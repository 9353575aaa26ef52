"""Helpers for the managers' tests: bounded waiting, and recording stand-ins
for the communication classes that the managers look up in their module."""

import threading
import time
from types import SimpleNamespace

import pytest

from tessmir.patterns import manager as manager_module
from waiting import until  # noqa: F401  (re-exported)
from waiting import send_until_received as send_until  # noqa: F401


def run_bounded(fn, timeout=5.0):
    """Runs `fn` on a thread and returns its result; fails the test when it
    has not finished within `timeout` seconds (instead of hanging it)."""
    outcome = {}

    def body():
        try:
            outcome["result"] = fn()
        except BaseException as e:  # handed to the test below
            outcome["error"] = e

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    thread.join(timeout)
    assert not thread.is_alive(), f"{fn} did not finish within {timeout}s"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


class StandIn:
    """Records how a manager builds and uses a communication object.

    Class attributes steer every instance of one stand-in class: `fail` is
    raised by the constructor (for every key, or only for those in
    `fail_keys` when that is set), `block` (an Event) holds the constructor or
    `shutdown` until it is set while `entered` reports that it got there.
    """

    kind = "object"
    events = None  # shared list of (kind, action, key), in order
    fail = None
    fail_keys = None
    block_in = None  # "__init__" or "shutdown"
    block = None
    entered = None

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs
        self.key = kwargs.get("topic", kwargs.get("service_name", args[0] if args else None))
        self.calls = []
        self.latest = None
        self.publish_error = None
        self.shutdown_error = None
        self.on_publish = None
        self.on_read = None
        self.stats = {"key": self.key}
        type(self).created.append(self)
        self._record("new")
        self._maybe_block("__init__")
        fail_keys = type(self).fail_keys
        if type(self).fail is not None and (fail_keys is None or self.key in fail_keys):
            raise type(self).fail

    def _record(self, action, *args, **kwargs):
        self.calls.append((action, args, kwargs))
        self.events.append((self.kind, action, self.key))

    def _maybe_block(self, where):
        if type(self).block_in == where:
            type(self).entered.set()
            assert type(self).block.wait(10), "stand-in was never released"

    def shutdown(self):
        self._record("shutdown")
        self._maybe_block("shutdown")
        if self.shutdown_error is not None:
            raise self.shutdown_error

    def publish(self, *args, **kwargs):
        self._record("publish", *args, **kwargs)
        if self.on_publish is not None:
            self.on_publish()
        if self.publish_error is not None:
            raise self.publish_error

    def get_stats(self):
        self._record("get_stats")
        if self.on_read is not None:
            self.on_read()
        return self.stats

    def get_latest(self, *args, **kwargs):
        self._record("get_latest", *args, **kwargs)
        if self.on_read is not None:
            self.on_read()
        return self.latest

    def wait_for_message(self, *args, **kwargs):
        self._record("wait_for_message", *args, **kwargs)
        return self.latest

    def call(self, *args, **kwargs):
        self._record("call", *args, **kwargs)
        return ("answer", self.key)


KINDS = ("Publisher", "Subscriber", "Service", "ServiceClient")


@pytest.fixture
def standins(monkeypatch):
    """Fresh stand-in classes patched into the managers' module under the
    names it looks up at call time. `standins.Publisher.created` lists the
    publishers made, `standins.events` every recorded action in order."""
    events = []
    ns = SimpleNamespace(events=events)
    for kind in KINDS:
        cls = type(
            kind,
            (StandIn,),
            {
                "kind": kind,
                "events": events,
                "created": [],
                "block": threading.Event(),
                "entered": threading.Event(),
            },
        )
        monkeypatch.setattr(manager_module, kind, cls)
        setattr(ns, kind, cls)
    yield ns
    for kind in KINDS:
        getattr(ns, kind).block.set()  # never leave a thread parked in a stand-in
