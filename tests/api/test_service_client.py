"""ServiceClient: calls, failures, call_async, wait_for_service."""

import json
import threading
import time

import pytest

from tessmir.api.service import Service, ServiceClient

from apihelp import FakeReply, RecordingSession, until

NO_CODECS = {"request_serializer": None, "response_deserializer": None}


def fake_client(replies=(), **kwargs):
    for key, value in NO_CODECS.items():
        kwargs.setdefault(key, value)
    session = RecordingSession()
    session.replies = list(replies)
    return ServiceClient("svc/c", session=session, **kwargs), session


def test_construction(logs):
    client, session = fake_client(timeout=2.5)
    assert client.session is session and client._managed_session is False
    assert client.timeout == 2.5
    assert client.get_stats() == {"service_name": "svc/c", "call_count": 0, "last_call_time_ns": None}
    assert logs.messages("debug")[-1] == "Created service client for 'svc/c'"
    assert not hasattr(client, "shutdown") and not hasattr(client, "__enter__")


@pytest.mark.parametrize(
    "request_, timeout, expected_payload, expected_timeout",
    [
        (None, None, b"", 5.0),  # no request: empty payload, serializer not consulted
        (b"abc", 1.5, b"abc", 1.5),
        ("text", 0, "text", 5.0),  # a time-out of 0 selects the client's field
    ],
)
def test_query_arguments(request_, timeout, expected_payload, expected_timeout):
    client, session = fake_client([FakeReply(b"r")])
    assert client.call(request_, timeout=timeout) == b"r"
    assert session.queries == [
        (("svc/c",), {"payload": expected_payload, "timeout": expected_timeout})
    ]


@pytest.mark.parametrize(
    "replies, deserializer, result, level, line",
    [
        ([FakeReply(b"first"), FakeReply(b"second")], None, b"first", None, None),
        ([FakeReply(None)], lambda b: 1 / 0, None, None, None),
        ([FakeReply(b"")], lambda b: 1 / 0, None, None, None),
        ([FakeReply(b"[1, 2]")], json.loads, [1, 2], None, None),
        ([FakeReply(b'{"ok": 1}')], json.loads, {"ok": 1}, None, None),
        (
            [FakeReply(b'{"error": "bad input", "type": "x"}')],
            json.loads,
            None,
            "error",
            "Service error from 'svc/c': bad input",
        ),
        ([FakeReply(err="denied")], None, None, "error", "Query error from 'svc/c': denied"),
        ([], None, None, "warning", "No response from service 'svc/c' within 5.0s"),
        ([FakeReply(b"x")], lambda b: 1 / 0, None, "error", "Failed to call service 'svc/c': division by zero"),
    ],
)
def test_reading_the_first_reply(replies, deserializer, result, level, line, logs):
    client, _ = fake_client(replies, response_deserializer=deserializer)
    assert client.call(b"q") == result
    assert client.get_stats()["call_count"] == 1
    problems = logs.messages("warning") + logs.messages("error")
    assert problems == ([] if line is None else [line])
    if level:
        assert logs.messages(level) == [line]


def test_error_key_in_a_dictionary_subclass():
    class Reply(dict):
        pass

    client, _ = fake_client([FakeReply(b"x")], response_deserializer=lambda b: Reply(error=3))
    assert client.call() is None


def test_failing_request_serializer_is_not_counted(logs):
    def serializer(request):
        raise ValueError("cannot encode")

    client, session = fake_client(request_serializer=serializer)
    assert client.call({"a": 1}) is None
    assert logs.messages("error") == ["Failed to call service 'svc/c': cannot encode"]
    assert client.get_stats()["call_count"] == 0 and session.queries == []


def test_wait_for_service_without_time_probes_nothing():
    client, session = fake_client([FakeReply(b"x")])
    start = time.monotonic()
    assert client.wait_for_service(timeout=0) is False
    assert client.wait_for_service(timeout=-1) is False
    assert time.monotonic() - start < 0.05 and session.queries == []


def test_wait_for_service_takes_any_reply_and_swallows_probe_errors(logs):
    client, session = fake_client([FakeReply(err="handler failed")])
    assert client.wait_for_service(timeout=1.0) is True
    assert session.queries == [(("svc/c",), {"timeout": 0.1})]
    assert client.get_stats()["call_count"] == 0

    failing, failing_session = fake_client()

    def broken_get(*args, **kwargs):
        failing_session.queries.append(args)
        raise RuntimeError("session closed")

    failing_session.get = broken_get
    start = time.monotonic()
    assert failing.wait_for_service(timeout=0.35) is False
    assert 2 <= len(failing_session.queries) <= 5  # every 0.1 s, and once more at 0.35 s
    assert time.monotonic() - start < 1.0
    assert logs.messages("error") == [] and logs.messages("warning") == []


def test_library_client_and_service(shared_session):
    srv = Service("svc/echo", lambda r: r, request_deserializer=None, response_serializer=None)
    client = ServiceClient("svc/echo", **NO_CODECS)
    assert client.wait_for_service(timeout=5.0)
    probes = srv.get_stats()["request_count"]
    assert probes >= 1  # probes are requests to the service
    assert client.call(b"ping") == b"ping"
    assert client.call(None) is None  # an empty answer
    assert client.get_stats()["call_count"] == 2
    assert srv.get_stats()["request_count"] == probes + 2
    srv.shutdown()


def test_library_client_calls_a_raw_queryable(shared_session, raw_peer, logs):
    def on_query(query):
        data = query.payload.to_bytes() if query.payload is not None else b""
        if data == b"fail":
            query.reply_err(b"refused")
        elif data == b"binary":
            query.reply_err(b"\xffbad")
        else:
            query.reply("cross/raw_q", data[::-1])

    queryable = raw_peer.declare_queryable("cross/raw_q", on_query)
    client = ServiceClient("cross/raw_q", timeout=2.0, **NO_CODECS)
    assert client.wait_for_service(timeout=5.0)
    assert client.call(b"abc") == b"cba"
    assert client.call(b"fail") is None
    assert client.call(b"binary") is None
    # an error reply is shown by its text, not by Zenoh's debug form
    assert logs.messages("error") == [
        "Query error from 'cross/raw_q': refused",
        "Query error from 'cross/raw_q': \ufffdbad",
    ]
    queryable.undeclare()


def test_a_service_answering_after_the_time_out_is_a_time_out(shared_session, logs):
    answered = threading.Event()

    def slow(request):
        time.sleep(0.6)
        answered.set()
        return request

    srv = Service("svc/slow", slow, request_deserializer=None, response_serializer=None)
    client = ServiceClient("svc/slow", timeout=0.2, **NO_CODECS)
    assert client.call(b"x") is None
    assert logs.messages("warning") == ["No response from service 'svc/slow' within 0.2s"]
    assert logs.messages("error") == []
    assert client.get_stats()["call_count"] == 1
    assert answered.wait(5)
    srv.shutdown()


def test_no_service_times_out_and_counts(shared_session, logs):
    client = ServiceClient("svc/nobody", timeout=0.3, **NO_CODECS)
    assert client.call(b"x", timeout=0) is None
    assert logs.messages("warning") == ["No response from service 'svc/nobody' within 0.3s"]
    assert client.get_stats()["call_count"] == 1


def test_service_error_reply_ends_a_call_as_none(shared_session, logs, monkeypatch):
    import tessmir.api.service as service_module

    # the error reply travels as JSON text through a stand-in automatic codec
    monkeypatch.setattr(
        service_module, "serialize_auto", lambda value: json.dumps(value).encode(), raising=False
    )

    def handler(request):
        raise ValueError("no such item")

    srv = Service("svc/failing", handler, request_deserializer=None, response_serializer=None)
    client = ServiceClient("svc/failing", request_serializer=None, response_deserializer=json.loads)
    assert client.wait_for_service(timeout=5.0)
    logs.clear()
    assert client.call(b"item") is None
    assert logs.messages("error") == [
        "Service handler error for 'svc/failing': no such item",
        "Service error from 'svc/failing': no such item",
    ]
    srv.shutdown()


def test_call_async(shared_session, logs):
    srv = Service("svc/async", lambda r: (r or b"").upper(), request_deserializer=None, response_serializer=None)
    client = ServiceClient("svc/async", **NO_CODECS)
    assert client.wait_for_service(timeout=5.0)

    results = []
    done = threading.Event()

    def callback(result):
        thread = threading.current_thread()
        results.append((result, thread.name, thread.daemon))
        done.set()

    assert client.call_async(b"hello", callback=callback) is None
    assert done.wait(5.0)
    assert results == [(b"HELLO", "ServiceCall-svc/async", True)]

    def failing_callback(result):
        done.set()
        raise RuntimeError("callback broke")

    done.clear()
    client.call_async(b"x", callback=failing_callback)
    assert done.wait(5.0)
    assert until(lambda: logs.messages("error"))
    assert logs.messages("error") == ["Error in async callback for 'svc/async': callback broke"]

    count = client.get_stats()["call_count"]
    client.call_async(b"no callback")
    assert until(lambda: client.get_stats()["call_count"] == count + 1)
    srv.shutdown()


def test_call_async_hands_none_to_the_callback_on_failure(shared_session):
    client = ServiceClient("svc/absent", timeout=0.2, **NO_CODECS)
    results = []
    done = threading.Event()
    client.call_async(b"x", callback=lambda r: (results.append(r), done.set()))
    assert done.wait(5.0)
    assert results == [None]
