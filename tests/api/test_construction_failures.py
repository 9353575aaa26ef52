"""Publisher, Subscriber and Service whose construction fails: the arguments
are refused, the session cannot be had, or Zenoh refuses the declaration.
The error reaches the caller, nothing stays registered, and the half-built
object's destruction says nothing more."""

import gc
from types import SimpleNamespace

import pytest

import tessmir
from tessmir.api import publisher as publisher_module
from tessmir.api import service as service_module
from tessmir.api import subscriber as subscriber_module
from tessmir.api.publisher import Publisher, RateLimitedPublisher
from tessmir.api.service import Service
from tessmir.api.subscriber import BufferedSubscriber, Subscriber

from apihelp import RecordingSession


def kind(label, **fields):
    return pytest.param(SimpleNamespace(**fields), id=label)


KINDS = [
    kind(
        "publisher",
        module=publisher_module,
        cls=Publisher,
        make=lambda name: Publisher(name, serializer=None),
        name="p/undeclarable",
        failure_line="Failed to create publisher for 'p/undeclarable': refused",
        registered=lambda: tessmir.get_active_topics()["publishers"],
    ),
    kind(
        "subscriber",
        module=subscriber_module,
        cls=Subscriber,
        make=lambda name: Subscriber(name, deserializer=None),
        name="s/refused",
        failure_line="Failed to create subscriber for 's/refused': refused",
        registered=lambda: tessmir.get_active_topics()["subscribers"],
    ),
    kind(
        "service",
        module=service_module,
        cls=Service,
        make=lambda name: Service(name, print, request_deserializer=None, response_serializer=None),
        name="svc/refused",
        failure_line="Failed to create service 'svc/refused': refused",
        registered=lambda: tessmir.get_active_services(),
    ),
]


@pytest.mark.parametrize("kind", KINDS)
def test_declaration_failure_is_logged_and_raised(kind, logs, monkeypatch):
    session = RecordingSession()
    session.fail_declare = RuntimeError("refused")
    monkeypatch.setattr(kind.module, "get_session", lambda config: session)
    with pytest.raises(RuntimeError, match="refused"):
        kind.make(kind.name)
    assert kind.failure_line in logs.messages("error")
    assert kind.name not in kind.registered()


MORE_KINDS = KINDS + [
    kind(
        "rate-limited publisher",
        module=publisher_module,
        cls=RateLimitedPublisher,
        make=lambda name: RateLimitedPublisher(name, 10.0, serializer=None),
        name="p/paced",
    ),
    kind(
        "buffered subscriber",
        module=subscriber_module,
        cls=BufferedSubscriber,
        make=lambda name: BufferedSubscriber(name, deserializer=None),
        name="s/buffered",
    ),
]


def no_session(config):
    raise OSError("no session")


def refused_declaration():
    session = RecordingSession()
    session.fail_declare = RuntimeError("refused")
    return lambda config: session


@pytest.mark.parametrize("failing", ["binding", "session", "declaration"])
@pytest.mark.parametrize("kind", MORE_KINDS)
def test_a_failed_construction_says_nothing_more_when_destroyed(kind, failing, logs,
                                                                monkeypatch):
    if failing == "session":
        monkeypatch.setattr(kind.module, "get_session", no_session)
    elif failing == "declaration":
        monkeypatch.setattr(kind.module, "get_session", refused_declaration())
    with pytest.raises((TypeError, OSError, RuntimeError)):
        if failing == "binding":
            kind.cls()  # no topic: refused before construction begins
        else:
            kind.make(kind.name)
    said = list(logs.messages())
    gc.collect()
    assert logs.messages() == said
    assert logs.messages("warning") == []
