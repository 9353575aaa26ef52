"""Service: query handling, the error reply, statistics, modes, shutdown."""

import threading

import pytest
import zenoh

import tessmir
from tessmir.api import service as service_module
from tessmir.api.service import Service

from apihelp import FakeQuery, RecordingSession, until


def fake_service(handler, **kwargs):
    kwargs.setdefault("request_deserializer", None)
    kwargs.setdefault("response_serializer", None)
    session = RecordingSession()
    return Service("svc/name", handler, session=session, **kwargs), session


@pytest.fixture
def error_encoder(monkeypatch):
    """Stands in for the automatic codec, which always encodes the error reply."""
    encoded = []

    def encode(value):
        encoded.append(value)
        return b"ERR:" + repr(value).encode()

    monkeypatch.setattr(service_module, "serialize_auto", encode, raising=False)
    return encoded


def test_declaration_and_node_mode(logs):
    srv, session = fake_service(lambda r: r)
    (entity,) = session.declared
    assert entity.args == ("svc/name", srv._on_query) and entity.kwargs == {}
    assert srv.queryable is entity and srv.session is session
    assert "Service 'svc/name' started" in logs.messages("info")
    assert srv.get_stats() == {
        "service_name": "svc/name",
        "request_count": 0,
        "last_request_time_ns": None,
    }
    assert type(srv._lock) is type(threading.Lock())


@pytest.mark.parametrize(
    "query_data, codecs, handler_result, expected_request, expected_reply",
    [
        # no payload: the request is None and the deserializer is not consulted
        (None, {"request_deserializer": lambda b: 1 / 0}, "ok", None, "ok"),
        (b"", {}, None, b"", b""),
        (b"abc", {}, b"xyz", b"abc", b"xyz"),
        (b"abc", {"request_deserializer": lambda b: b.decode()}, None, "abc", b""),
        # a result of None never reaches the serializer
        (b"q", {"response_serializer": lambda r: 1 / 0}, None, b"q", b""),
        (b"q", {"response_serializer": lambda r: r.encode() * 2}, "ab", b"q", b"abab"),
        (b"q", {"response_serializer": 0}, "falsy serializer", b"q", "falsy serializer"),
    ],
)
def test_query_handling(query_data, codecs, handler_result, expected_request, expected_reply):
    requests = []

    def handler(request):
        requests.append(request)
        return handler_result

    srv, _ = fake_service(handler, **codecs)
    query = FakeQuery(query_data)
    srv._on_query(query)
    assert requests == [expected_request]
    assert query.replies == [("svc/name", expected_reply)]
    stats = srv.get_stats()
    assert stats["request_count"] == 1 and isinstance(stats["last_request_time_ns"], int)


@pytest.mark.parametrize(
    "codecs, handler, fail_replies, error_text",
    [
        ({}, lambda r: 1 / 0, 0, "division by zero"),
        ({"response_serializer": lambda r: r.missing}, lambda r: "x", 0, "'str' object has no attribute 'missing'"),
        ({}, lambda r: b"fine", 1, "reply refused"),
    ],
)
def test_failures_after_counting_get_the_error_reply(
    codecs, handler, fail_replies, error_text, error_encoder, logs
):
    srv, _ = fake_service(handler, **codecs)
    query = FakeQuery(b"req", fail_replies=fail_replies)
    srv._on_query(query)
    (encoded,) = error_encoder
    assert list(encoded) == ["error", "type"]
    assert encoded["type"] == "service_handler_error"
    assert error_text in encoded["error"]
    assert query.replies == [("svc/name", b"ERR:" + repr(encoded).encode())]
    (line,) = logs.messages("error")
    assert line.startswith("Service handler error for 'svc/name': ") and error_text in line
    assert srv.get_stats()["request_count"] == 1


@pytest.mark.parametrize(
    "query, codecs",
    [
        (FakeQuery(ValueError("unreadable")), {}),
        (FakeQuery(b"\x0c"), {"request_deserializer": lambda b: b[5]}),
        (FakeQuery(b"x"), {"request_deserializer": "not callable"}),
    ],
)
def test_undecodable_request_gets_no_reply_and_is_not_counted(query, codecs, logs):
    called = []
    srv, _ = fake_service(called.append)
    for field, codec in codecs.items():  # refused by the constructor, not by the field
        setattr(srv, field, codec)
    srv._on_query(query)
    assert query.replies == [] and called == []
    assert srv.get_stats()["request_count"] == 0
    (line,) = logs.messages("error")
    assert line.startswith("Failed to process query for service 'svc/name': ")


def test_failing_error_reply_is_logged_and_swallowed(error_encoder, logs):
    srv, _ = fake_service(lambda r: 1 / 0)
    query = FakeQuery(b"x", fail_replies=2)
    srv._on_query(query)  # raises nothing back to Zenoh
    assert query.replies == []
    assert logs.messages("error") == [
        "Service handler error for 'svc/name': division by zero",
        "Failed to process query for service 'svc/name': reply refused",
    ]


def test_interrupts_are_not_caught():
    def handler(request):
        raise KeyboardInterrupt

    srv, _ = fake_service(handler)
    with pytest.raises(KeyboardInterrupt):
        srv._on_query(FakeQuery(b"x"))


def test_library_service_answers_a_raw_get(shared_session, raw_peer):
    srv = Service(
        "cross/svc",
        lambda request: b"re:" + (request or b"<none>"),
        request_deserializer=None,
        response_serializer=None,
    )

    def ask(**kwargs):
        replies = list(raw_peer.get("cross/svc", timeout=2.0, **kwargs))
        return [r.ok.payload.to_bytes() for r in replies if r.ok is not None]

    assert until(lambda: ask(payload=b"probe") == [b"re:probe"])
    assert ask(payload=bytes(range(256))) == [b"re:" + bytes(range(256))]
    assert ask() == [b"re:<none>"]
    srv.shutdown()


def test_payload_refused_by_zenoh_gets_the_error_reply(shared_session, raw_peer, error_encoder, logs):
    srv = Service("cross/int", lambda r: 42, request_deserializer=None, response_serializer=None)
    assert until(lambda: list(raw_peer.get("cross/int", timeout=2.0)))
    replies = list(raw_peer.get("cross/int", payload=b"x", timeout=2.0))
    assert [r.ok.payload.to_bytes() for r in replies] == [b"ERR:" + repr(error_encoder[-1]).encode()]
    assert "argument 'payload'" in error_encoder[-1]["error"]
    assert logs.messages("error")[-1].startswith("Service handler error for 'cross/int': ")
    srv.shutdown()


def test_standalone_registration_and_repeated_shutdown(shared_session, logs):
    first = Service("svc/shared", lambda r: r, request_deserializer=None, response_serializer=None)
    assert "Created standalone service 'svc/shared'" in logs.messages("info")
    second = Service("svc/shared", lambda r: r, request_deserializer=None, response_serializer=None)
    registry = tessmir.get_session_manager()._services
    assert registry["svc/shared"] is second
    first.shutdown()
    assert "svc/shared" not in registry
    first.shutdown()
    with second:
        pass
    second.shutdown()
    assert logs.messages("warning") == []
    with pytest.raises(zenoh.ZError, match="Undeclared"):
        second.queryable.undeclare()


def test_node_mode_never_touches_the_registry(shared_session, logs):
    manager = tessmir.get_session_manager()
    marker = object()
    manager.register_service("svc/node", marker)
    try:
        srv = Service(
            "svc/node", lambda r: r, session=shared_session,
            request_deserializer=None, response_serializer=None,
        )
        srv.shutdown()
        srv.shutdown()
        assert manager._services["svc/node"] is marker
    finally:
        manager.unregister_service("svc/node")
    assert logs.messages("warning") == []
