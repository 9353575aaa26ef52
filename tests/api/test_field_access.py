"""The handlers and publish read the visible fields as getattr does, even where
the class changes under them, and leave the visible locks as Python sees them."""

import threading

import pytest

from tessmir.api.publisher import Publisher, RateLimitedPublisher
from tessmir.api.service import Service
from tessmir.api.subscriber import BufferedSubscriber, Subscriber

from apihelp import FakeQuery, FakeSample, RecordingSession, send_until_received, until


def subscriber(cls=Subscriber):
    return cls("f/topic", session=RecordingSession(), deserializer=None)


class UsersSubscriber(Subscriber):
    """A subclass of the user's own: read directly too, until it changes."""


@pytest.mark.parametrize("cls, patched", [
    (Subscriber, Subscriber),
    (BufferedSubscriber, BufferedSubscriber),
    (UsersSubscriber, UsersSubscriber),
    (UsersSubscriber, Subscriber),
])
def test_a_property_added_to_the_class_is_read_by_the_handler(cls, patched, monkeypatch):
    sub = subscriber(cls)
    sub._on_sample(FakeSample(b"a"))  # the handler has run on this class before
    seen = []
    monkeypatch.setattr(patched, "callback", property(lambda self: seen.append), raising=False)
    monkeypatch.setattr(patched, "deserializer", property(lambda self: bytes.upper),
                        raising=False)
    sub._on_sample(FakeSample(b"b"))
    assert seen == [b"B"] and sub.get_latest() == b"B"
    monkeypatch.undo()
    sub._on_sample(FakeSample(b"c"))
    assert seen == [b"B"] and sub.get_latest() == b"c"


def test_an_object_switched_to_a_subclass_is_read_through_it():
    sub = subscriber()
    sub._on_sample(FakeSample(b"a"))

    class Counting(Subscriber):
        reads = 0

        @property
        def buffer_size(self):
            Counting.reads += 1
            return 3

    sub.__class__ = Counting
    for data in (b"b", b"c", b"d"):
        sub._on_sample(FakeSample(data))
    assert sub.get_buffer() == [b"b", b"c", b"d"] and Counting.reads == 3


def test_publish_follows_a_serializer_property_and_a_replaced_zenoh_publisher(monkeypatch):
    session = RecordingSession()
    pub = RateLimitedPublisher("f/pub", rate=1000.0, session=session, serializer=str.encode)
    pub.publish("a")
    monkeypatch.setattr(Publisher, "serializer", property(lambda self: lambda m: b"P" + m.encode()),
                        raising=False)
    pub.publish("b")
    monkeypatch.undo()
    other = RecordingSession().declare_publisher("f/other")
    pub._zenoh_publisher = other
    pub.publish("c")
    assert session.declared[0].puts == [b"a", b"Pb"] and other.puts == [b"c"]
    assert pub.get_stats()["publish_count"] == 3


def test_the_query_handler_follows_a_handler_property(monkeypatch):
    srv = Service("f/srv", lambda request: request, session=RecordingSession(),
                  request_deserializer=None, response_serializer=None)
    first, second = FakeQuery(b"a"), FakeQuery(b"b")
    srv._on_query(first)
    monkeypatch.setattr(Service, "handler", property(lambda self: bytes.upper), raising=False)
    srv._on_query(second)
    assert first.replies == [("f/srv", b"a")] and second.replies == [("f/srv", b"B")]


@pytest.mark.parametrize("lock_name", ["_lock", "_buffer_lock"])
def test_a_held_lock_holds_the_handler_back_and_every_lock_is_left_free(lock_name):
    sub = subscriber()
    done = threading.Event()
    worker = threading.Thread(target=lambda: (sub._on_sample(FakeSample(b"x")), done.set()))
    lock = getattr(sub, lock_name)
    with lock:
        worker.start()
        assert not done.wait(0.2)
    assert done.wait(5.0)
    worker.join(5.0)
    assert sub.get_latest() == b"x" and sub.get_buffer() == [b"x"]
    for name in ("_lock", "_buffer_lock"):
        held = getattr(sub, name)
        assert not held.locked()
        assert held.acquire(blocking=False)  # and Python can take it again
        held.release()
        with pytest.raises(RuntimeError):
            held.release()


def test_locks_of_other_kinds_serve_the_handler():
    sub = subscriber()
    sub._lock, sub._buffer_lock = threading.RLock(), threading.Semaphore()
    sub._on_sample(FakeSample(b"x"))
    assert sub.get_stats()["receive_count"] == 1
    assert sub._lock.acquire(blocking=False) and sub._buffer_lock.acquire(blocking=False)


class SetsItsOwn(Subscriber):
    """Stores through code of its own."""

    def __setattr__(self, name, value):
        super().__setattr__(name, value)


@pytest.mark.parametrize("field", ["_last_receive_time_ns", "_latest_message"])
@pytest.mark.parametrize("cls", [Subscriber, SetsItsOwn])
def test_a_deleted_field_of_the_last_message_does_not_stop_storing(cls, field):
    sub = subscriber(cls)
    delattr(sub, field)
    sub._on_sample(FakeSample(b"x"))
    assert sub._receive_count == 1 and sub.get_latest() == b"x" and sub.get_buffer() == [b"x"]
    assert sub.get_stats()["last_receive_time_ns"] is not None


def test_a_deleted_time_field_does_not_stop_counting_requests():
    srv = Service("f/srv", bytes.upper, session=RecordingSession(),
                  request_deserializer=None, response_serializer=None)
    del srv._last_request_time_ns
    query = FakeQuery(b"a")
    srv._on_query(query)
    assert query.replies == [("f/srv", b"A")]
    assert srv.get_stats()["request_count"] == 1


def test_zenohs_classes_patched_between_messages_are_followed(shared_session, monkeypatch):
    """The methods and attributes of Zenoh's publishers, samples and payloads
    are taken from their classes: a class patched in between is used at once."""
    import zenoh

    received = []
    sub = Subscriber("f/zenoh", callback=received.append, session=shared_session, deserializer=None)
    pub = Publisher("f/zenoh", session=shared_session, serializer=None)
    puts = []
    real_put, real_to_bytes = zenoh.Publisher.put, zenoh.ZBytes.to_bytes
    assert send_until_received(lambda: pub.publish(b"a"), lambda: received)

    monkeypatch.setattr(zenoh.Publisher, "put", lambda self, payload: (puts.append(payload),
                                                                        real_put(self, payload))[1])
    monkeypatch.setattr(zenoh.ZBytes, "to_bytes", lambda self: real_to_bytes(self).upper())
    count = len(received)
    pub.publish(b"b")
    assert until(lambda: len(received) > count) and received[-1] == b"B" and puts == [b"b"]
    monkeypatch.undo()
    pub.publish(b"c")
    assert until(lambda: received[-1] == b"c") and puts == [b"b"]
    pub.shutdown()
    sub.shutdown()
