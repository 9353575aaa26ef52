"""The default (automatic) codec on the wire, crossing with raw Zenoh peers,
and bad input from the network."""

import threading
import time

import numpy as np
import pytest

from tessmir.api import publisher as publisher_module
from tessmir.api import service as service_module
from tessmir.api import subscriber as subscriber_module
from tessmir.api.publisher import Publisher
from tessmir.api.service import Service, ServiceClient
from tessmir.api.subscriber import Subscriber
from tessmir.serialization.base import deserialize_auto, serialize_auto

from apihelp import FakeQuery, RecordingSession, send_until_received, until

VALUES = [{"a": 1, "b": [1, 2]}, [1, "two", 3.0], "text", 42, 2.5, np.arange(6, dtype=np.int16)]


def test_defaults_are_the_automatic_codec():
    session = RecordingSession()
    assert Publisher("t", session=session).serializer is publisher_module.serialize_auto
    assert Subscriber("t", session=session).deserializer is subscriber_module.deserialize_auto
    srv = Service("s", print, session=session)
    assert srv.request_deserializer is service_module.deserialize_auto
    assert srv.response_serializer is service_module.serialize_auto
    client = ServiceClient("s", session=session)
    assert client.request_serializer is service_module.serialize_auto
    assert client.response_deserializer is service_module.deserialize_auto
    assert publisher_module.serialize_auto is serialize_auto


def test_codec_is_looked_up_when_the_object_is_made(monkeypatch):
    marker = lambda value: b"marked"  # noqa: E731
    monkeypatch.setattr(publisher_module, "serialize_auto", marker)
    session = RecordingSession()
    pub = Publisher("t", session=session)
    assert pub.serializer is marker
    pub.publish({"x": 1})
    assert session.declared[0].puts == [b"marked"]


def test_library_payloads_reach_a_raw_subscriber_byte_for_byte(shared_session, raw_peer):
    received = []
    sub = raw_peer.declare_subscriber("cross/out", lambda s: received.append(s.payload.to_bytes()))
    pub = Publisher("cross/out")
    assert send_until_received(lambda: pub.publish_raw(b"probe"), lambda: received)
    received.clear()
    for value in VALUES:
        pub.publish(value)
    pub.publish(b"\x0cnot tagged")  # a byte string goes out unchanged
    pub.publish_raw(b"raw")
    expected = [serialize_auto(v) for v in VALUES] + [b"\x0cnot tagged", b"raw"]
    assert until(lambda: len(received) >= len(expected))
    assert received == expected
    sub.undeclare()


def test_raw_payloads_decode_in_a_library_subscriber(shared_session, raw_peer):
    got = []
    sub = Subscriber("cross/in_auto", callback=got.append, buffer_size=20)
    assert send_until_received(lambda: raw_peer.put("cross/in_auto", serialize_auto("probe")), lambda: got)
    got.clear()
    for value in VALUES:
        raw_peer.put("cross/in_auto", serialize_auto(value))
    raw_peer.put("cross/in_auto", b"")
    assert until(lambda: len(got) == len(VALUES) + 1)
    assert got[:4] == VALUES[:4] and got[4] == 2.5
    np.testing.assert_array_equal(got[5], VALUES[5])
    assert got[-1] is None and sub.get_latest() is None
    sub.shutdown()


@pytest.mark.parametrize(
    "bad",
    [
        bytes([12]) + b"{}",
        bytes([255]),
        serialize_auto({"a": 1})[:-3],  # truncated JSON
        serialize_auto(1.5)[:3],  # truncated number
        serialize_auto(np.arange(4))[:-5],  # truncated array
    ],
)
def test_undecodable_samples_are_skipped_and_delivery_goes_on(shared_session, raw_peer, bad, logs):
    got = []
    sub = Subscriber("cross/bad", callback=got.append, buffer_size=5)
    assert send_until_received(lambda: raw_peer.put("cross/bad", serialize_auto(0)), lambda: got)
    time.sleep(0.2)  # lets a repeated probe land
    count = len(got)
    raw_peer.put("cross/bad", bad)
    raw_peer.put("cross/bad", serialize_auto("after"))
    assert until(lambda: got[-1:] == ["after"])
    assert got[count:] == ["after"]
    assert sub.get_stats()["receive_count"] == count + 1
    assert sub.get_buffer()[-1] == "after"
    assert not any("subscriber" in m for m in logs.messages("error"))
    sub.shutdown()


def test_undecodable_requests_leave_the_service_up(shared_session, raw_peer, logs):
    srv = Service("cross/svc_auto", lambda request: {"echo": request})
    assert until(lambda: list(raw_peer.get("cross/svc_auto", payload=serialize_auto(1), timeout=2.0)))
    count = srv.get_stats()["request_count"]
    for bad in (bytes([12]), bytes([200]) + b"xx", serialize_auto([1, 2])[:-2]):
        assert list(raw_peer.get("cross/svc_auto", payload=bad, timeout=0.5)) == []
    assert srv.get_stats()["request_count"] == count
    errors = logs.messages("error")
    assert len(errors) == 3
    assert all(e.startswith("Failed to process query for service 'cross/svc_auto': ") for e in errors)
    replies = list(raw_peer.get("cross/svc_auto", payload=serialize_auto("ok"), timeout=2.0))
    assert deserialize_auto(replies[0].ok.payload.to_bytes()) == {"echo": "ok"}
    srv.shutdown()


@pytest.mark.parametrize("response_serializer", ["default", None, lambda r: b"custom"])
def test_error_reply_is_always_the_automatic_codec(shared_session, raw_peer, response_serializer):
    def handler(request):
        raise LookupError(f"no item {request}")

    kwargs = {} if response_serializer == "default" else {"response_serializer": response_serializer}
    srv = Service("cross/err", handler, **kwargs)
    assert until(lambda: list(raw_peer.get("cross/err", payload=serialize_auto(7), timeout=2.0)))
    replies = list(raw_peer.get("cross/err", payload=serialize_auto(7), timeout=2.0))
    error = deserialize_auto(replies[0].ok.payload.to_bytes())
    assert error == {"error": "no item 7", "type": "service_handler_error"}
    assert list(error) == ["error", "type"]
    srv.shutdown()


def test_client_and_service_with_default_codecs(shared_session, logs):
    def handler(request):
        if request is None:
            return None
        if request.get("fail"):
            raise ValueError("asked to fail")
        return {"sum": request["a"] + request["b"], "items": [1, 2]}

    srv = Service("svc/default", handler)
    client = ServiceClient("svc/default", timeout=2.0)
    assert client.wait_for_service(timeout=5.0)
    assert client.call({"a": 2, "b": 3}) == {"sum": 5, "items": [1, 2]}
    assert client.call() is None
    logs.clear()
    assert client.call({"fail": True}) is None
    assert logs.messages("error") == [
        "Service handler error for 'svc/default': asked to fail",
        "Service error from 'svc/default': asked to fail",
    ]

    done = threading.Event()
    results = []
    client.call_async({"a": 1, "b": 1}, callback=lambda r: (results.append(r), done.set()))
    assert done.wait(5.0)
    assert results == [{"sum": 2, "items": [1, 2]}]
    srv.shutdown()


def test_wait_for_service_accepts_an_error_reply(shared_session):
    srv = Service("svc/needs_request", lambda request: request["key"])
    client = ServiceClient("svc/needs_request")
    assert client.wait_for_service(timeout=5.0)  # the probe's None fails the handler
    assert srv.get_stats()["request_count"] >= 1
    srv.shutdown()


def test_camera_image_travels_as_jpeg(shared_session):
    frame = np.zeros((48, 64, 3), dtype=np.uint8)
    frame[..., 0] = np.linspace(0, 255, 64, dtype=np.uint8)
    got = []
    sub = Subscriber("cam/rgb", callback=got.append)
    pub = Publisher("cam/rgb")
    assert send_until_received(lambda: pub.publish(frame), lambda: got)
    image = got[0]
    assert image.shape == frame.shape and image.dtype == np.uint8
    assert np.abs(image.astype(int) - frame.astype(int)).mean() < 8  # lossy
    pub.shutdown()
    sub.shutdown()


def test_bytes_published_without_type_byte_are_read_as_tagged(shared_session):
    got = []
    sub = Subscriber("t/untagged", callback=got.append)
    pub = Publisher("t/untagged")
    tagged_text = serialize_auto("hello")
    assert send_until_received(lambda: pub.publish(tagged_text), lambda: got)
    assert got[0] == "hello"  # the first byte is taken as the type byte
    pub.shutdown()
    sub.shutdown()


def test_service_query_without_payload_under_the_default_codec():
    seen = []
    srv = Service("s", lambda request: seen.append(request), session=RecordingSession())
    query = FakeQuery(None)
    srv._on_query(query)
    empty = FakeQuery(b"")
    srv._on_query(empty)
    assert seen == [None, None]
    assert query.replies == [("s", b"")] and empty.replies == [("s", b"")]
