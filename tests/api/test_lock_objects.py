"""Lock objects a user puts in the visible lock fields: every kind that
serves a `with` statement serves the handlers, the publications, the calls
and the readers, and none is left held. The threading module's own locks are
waited for in slices that shutdown can end; any other object is taken by its
acquire(), whatever that returns, and given back by its release()."""

import multiprocessing
import threading
from types import SimpleNamespace

import pytest

from tessmir.api.publisher import Publisher
from tessmir.api.service import Service, ServiceClient
from tessmir.api.subscriber import BufferedSubscriber, Subscriber

from apihelp import FakeQuery, FakeSample, RecordingSession


class Forwarding:
    """A wrapper that forwards to a lock of its own."""

    def __init__(self):
        self.inner = threading.Lock()

    def acquire(self, *args, **kwargs):
        return self.inner.acquire(*args, **kwargs)

    def release(self):
        self.inner.release()

    def __enter__(self):
        self.acquire()
        return self

    def __exit__(self, *exc):
        self.release()


class Forgetful(Forwarding):
    """Forwards acquire and forgets to return what it says."""

    def acquire(self, *args, **kwargs):
        self.inner.acquire(*args, **kwargs)


class NoArguments(Forwarding):
    """An acquire that takes no argument at all."""

    def acquire(self):
        return self.inner.acquire()


def patched_semaphore(returns=True):
    """A threading.Semaphore whose acquire was replaced on the instance by a
    wrapper that takes no argument (and may forget to return)."""
    semaphore = threading.Semaphore()
    inner = semaphore.acquire
    semaphore.acquire = (lambda: inner()) if returns else (lambda: (inner(), None)[1])
    semaphore.inner = SimpleNamespace(acquire=inner, release=semaphore.release)
    return semaphore


KINDS = {
    "Lock": threading.Lock,
    "RLock": threading.RLock,
    "Semaphore": threading.Semaphore,
    "BoundedSemaphore": threading.BoundedSemaphore,
    "Condition": threading.Condition,
    "multiprocessing.Lock": multiprocessing.Lock,
    "forwarding": Forwarding,
    "acquire returns None": Forgetful,
    "acquire takes no argument": NoArguments,
    "Semaphore with acquire replaced": patched_semaphore,
    "Semaphore with acquire replaced, returning None": lambda: patched_semaphore(returns=False),
}


def bounded(body, timeout=5.0):
    """Runs body() on a thread of its own; fails the test when it has not
    ended after `timeout` seconds (the thread is a daemon, left behind)."""
    result, errors = [], []

    def run():
        try:
            result.append(body())
        except BaseException as e:
            errors.append(e)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "did not end: a lock left held, or waited for without end"
    if errors:
        raise errors[0]
    return result[0]


def is_free(lock):
    """Whether another thread than a holder could take the lock now."""
    inner = getattr(lock, "inner", lock)
    if not inner.acquire(False):
        return False
    inner.release()
    return True


def subscriber(cls):
    return cls("locks/sub", session=RecordingSession(), deserializer=None, buffer_size=5)


def count_messages(sub):
    for message in (b"a", b"b", b"c"):
        sub._on_sample(FakeSample(message))
    assert sub.get_stats() == {"topic": "locks/sub", "receive_count": 3,
                               "last_receive_time_ns": sub._last_receive_time_ns,
                               "buffer_size": 3}
    assert sub.get_latest() == b"c" and sub.get_buffer() == [b"a", b"b", b"c"]
    if isinstance(sub, BufferedSubscriber):
        assert sub.get_buffer_size() == 3
        sub.clear_buffer()
        assert sub.get_buffer() == []


def service():
    return Service("locks/svc", bytes.upper, session=RecordingSession(),
                   request_deserializer=None, response_serializer=None)


def answer_requests(srv):
    queries = [FakeQuery(b"a"), FakeQuery(b"b")]
    for query in queries:
        srv._on_query(query)
    assert [q.replies for q in queries] == [[("locks/svc", b"A")], [("locks/svc", b"B")]]
    assert srv.get_stats()["request_count"] == 2


def publisher():
    return Publisher("locks/pub", session=RecordingSession(), serializer=None)


def publish(pub):
    pub.publish(b"a")
    pub.publish_raw(b"b")
    assert pub.get_stats()["publish_count"] == 2


def client():
    return ServiceClient("locks/svc", session=RecordingSession(), request_serializer=None,
                         response_deserializer=None)


def call(cli):
    assert cli.call(b"a") is None  # the stand-in session answers nothing
    assert cli.get_stats()["call_count"] == 1


FIELDS = [
    pytest.param(lambda: subscriber(Subscriber), "_lock", count_messages, id="Subscriber._lock"),
    pytest.param(lambda: subscriber(Subscriber), "_buffer_lock", count_messages,
                 id="Subscriber._buffer_lock"),
    pytest.param(lambda: subscriber(BufferedSubscriber), "_buffer_lock", count_messages,
                 id="BufferedSubscriber._buffer_lock"),
    pytest.param(service, "_lock", answer_requests, id="Service._lock"),
    pytest.param(publisher, "_lock", publish, id="Publisher._lock"),
    pytest.param(client, "_lock", call, id="ServiceClient._lock"),
]


@pytest.mark.parametrize("make, field, use", FIELDS)
@pytest.mark.parametrize("kind", KINDS)
def test_every_lock_kind_serves_and_is_left_free(make, field, use, kind):
    obj = make()
    lock = KINDS[kind]()
    setattr(obj, field, lock)
    bounded(lambda: use(obj))
    assert is_free(lock)
    bounded(getattr(obj, "shutdown", lambda: None))  # a client holds nothing to release
    assert is_free(lock)


@pytest.mark.parametrize("kind", ["acquire returns None", "acquire takes no argument"])
@pytest.mark.parametrize("field", ["_lock", "_buffer_lock"])
def test_a_lock_of_another_kind_held_at_shutdown_stores_nothing_and_is_left_free(kind, field):
    sub = subscriber(Subscriber)
    lock = KINDS[kind]()
    setattr(sub, field, lock)
    handler = threading.Thread(target=sub._on_sample, args=(FakeSample(b"x"),), daemon=True)
    with lock:
        handler.start()
        handler.join(0.2)  # the handler now waits for the lock
        bounded(sub.shutdown)  # which waits for nothing the user holds
    handler.join(5)
    assert not handler.is_alive()
    assert is_free(lock)
    count, latest, buffer = sub._receive_count, sub._latest_message, sub._message_buffer
    assert (count, latest, buffer) in [(0, None, []), (1, b"x", [b"x"])] or (
        field == "_buffer_lock" and (count, latest, buffer) == (1, b"x", []))
