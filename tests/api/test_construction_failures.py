"""Publisher, Subscriber and Service whose construction fails: the session
cannot be had, or Zenoh refuses the declaration. The error reaches the
caller, nothing stays registered, and the half-built object's destruction
only warns."""

import gc
from types import SimpleNamespace

import pytest

import tessmir
from tessmir.api import publisher as publisher_module
from tessmir.api import service as service_module
from tessmir.api import subscriber as subscriber_module
from tessmir.api.publisher import Publisher
from tessmir.api.service import Service
from tessmir.api.subscriber import Subscriber

from apihelp import RecordingSession


def kind(label, **fields):
    return pytest.param(SimpleNamespace(**fields), id=label)


KINDS = [
    kind(
        "publisher",
        module=publisher_module,
        make=lambda name: Publisher(name, serializer=None),
        name="p/undeclarable",
        failure_line="Failed to create publisher for 'p/undeclarable': refused",
        registered=lambda: tessmir.get_active_topics()["publishers"],
        destruction_warning=(
            "Error shutting down publisher: 'Publisher' object has no attribute '_managed_session'"
        ),
    ),
    kind(
        "subscriber",
        module=subscriber_module,
        make=lambda name: Subscriber(name, deserializer=None),
        name="s/refused",
        failure_line="Failed to create subscriber for 's/refused': refused",
        registered=lambda: tessmir.get_active_topics()["subscribers"],
        destruction_warning=(
            "Error shutting down subscriber: 'Subscriber' object has no attribute '_managed_session'"
        ),
    ),
    kind(
        "service",
        module=service_module,
        make=lambda name: Service(name, print, request_deserializer=None, response_serializer=None),
        name="svc/refused",
        failure_line="Failed to create service 'svc/refused': refused",
        registered=lambda: tessmir.get_active_services(),
        destruction_warning=(
            "Error shutting down service: 'Service' object has no attribute '_managed_session'"
        ),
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


@pytest.mark.parametrize("kind", KINDS)
def test_destroying_an_object_whose_session_failed(kind, logs, monkeypatch):
    def no_session(config):
        raise OSError("no session")

    monkeypatch.setattr(kind.module, "get_session", no_session)
    with pytest.raises(OSError):
        kind.make(kind.name)
    gc.collect()
    assert logs.messages("warning") == [kind.destruction_warning]
    assert not any("Failed to create" in m for m in logs.messages())
