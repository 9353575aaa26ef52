"""Shutdowns that meet other work: concurrent shutdowns of one object, and
what Zenoh still delivers (samples and queries it had queued) once shutdown
has begun. Real Zenoh on loopback throughout."""

import collections
import gc
import json
import threading
import time

import numpy as np
import pytest
import zenoh

import tessmir
from tessmir import BufferedSubscriber, Publisher, Service, ServiceClient, Subscriber

from apihelp import FakeQuery, FakeSample, RecordingSession, send_until_received, until
from children import PRELUDE, run_python

ROUNDS = 25
THREADS = 4


def shut_down_together(obj, threads=THREADS):
    """Calls obj.shutdown() on several threads released at the same moment."""
    start = threading.Barrier(threads)
    errors = []

    def run():
        start.wait()
        try:
            obj.shutdown()
        except BaseException as e:  # shutdown must never raise
            errors.append(e)

    workers = [threading.Thread(target=run) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(10)
    assert not any(w.is_alive() for w in workers)
    return errors


def problems(logs):
    return logs.messages("warning") + logs.messages("error")


@pytest.mark.parametrize("kind", ["subscriber", "service"])
def test_concurrent_shutdowns_are_silent_and_undeclare_once(shared_session, logs, kind):
    manager = tessmir.get_session_manager()
    for i in range(ROUNDS):
        name = f"meet/{kind}/{i}"
        if kind == "subscriber":
            obj = Subscriber(name)
            entity, registry = obj.zenoh_subscriber, manager._subscribers
        else:
            obj = Service(name, lambda req: req)
            entity, registry = obj.queryable, manager._services
        assert name in registry
        assert shut_down_together(obj) == []
        assert name not in registry
        with pytest.raises(zenoh.ZError, match="(?i)undeclared"):
            entity.undeclare()  # already undeclared by one of the shutdowns
    assert problems(logs) == []


def test_cleanup_racing_shutdowns_is_silent(loopback_config, logs):
    for i in range(10):
        tessmir.get_session(loopback_config)
        subs = [Subscriber(f"meet/cleanup/{i}/{k}") for k in range(3)]
        services = [Service(f"meet/cleanup/svc/{i}/{k}", lambda req: req) for k in range(3)]
        start = threading.Barrier(2)

        def worker():
            start.wait()
            for obj in subs + services:
                obj.shutdown()

        t = threading.Thread(target=worker)
        t.start()
        start.wait()
        tessmir.cleanup_session()
        t.join(10)
        assert not t.is_alive()
    assert [m for m in problems(logs) if "shutting down" in m] == []


def blocked_subscriber(topic, **kwargs):
    """A subscriber whose callback blocks on its first message until released."""
    first = threading.Event()
    release = threading.Event()
    calls = []

    def callback(msg):
        calls.append(msg)
        first.set()
        release.wait(10)

    sub = Subscriber(topic, callback=callback, **kwargs)
    return sub, first, release, calls


def test_samples_queued_in_zenoh_are_not_handled_after_shutdown(shared_session, logs):
    sub, first, release, calls = blocked_subscriber("meet/queued", buffer_size=100)
    pub = Publisher("meet/queued")
    assert send_until_received(lambda: pub.publish(0), first.is_set)
    for i in range(1, 21):  # queued behind the blocked callback
        pub.publish(i)
    time.sleep(0.2)
    sub.shutdown()
    count = sub.get_stats()["receive_count"]
    release.set()
    time.sleep(0.5)  # time for Zenoh's thread to hand over what it had queued
    assert sub.get_stats()["receive_count"] == count
    assert len(calls) == 1
    assert len(sub.get_buffer()) == count
    pub.shutdown()
    assert problems(logs) == []


def test_queries_queued_in_zenoh_are_not_answered_after_shutdown(shared_session, logs):
    first, release = threading.Event(), threading.Event()
    requests = []

    def handler(req):
        requests.append(req)
        first.set()
        release.wait(10)
        return {"ok": req}

    srv = Service("meet/svc/queued", handler)
    client = ServiceClient("meet/svc/queued", timeout=3.0)
    results = []
    callers = [
        threading.Thread(target=lambda i=i: results.append(client.call(i))) for i in range(5)
    ]
    callers[0].start()
    assert until(first.is_set)
    for t in callers[1:]:
        t.start()
    time.sleep(0.3)  # the other queries wait in Zenoh's queue
    srv.shutdown()
    count = srv.get_stats()["request_count"]
    release.set()
    for t in callers:
        t.join(10)
    assert srv.get_stats()["request_count"] == count == 1
    assert requests == [0]
    assert results == [None] * 5  # nothing is answered once shutdown has begun
    assert [m for m in logs.messages("error") if "meet/svc/queued" in m] == []


def test_a_shutdown_that_waited_out_its_turn_neither_hangs_nor_runs_beside_the_first():
    # The first shutdown's undeclaration (a stand-in) lasts just past the
    # second shutdown's bounded wait for its turn, by a few milliseconds,
    # while a busy thread keeps the GIL in demand: both return, and the
    # second never undeclares beside the first. In a child, since a hang
    # would take the suite.
    code = """
        import json, os
        session = tessmir.get_session(LOOPBACK)
        offsets = [0.0005, 0.001, 0.002, 0.003, 0.004]
        results, done = {}, threading.Event()

        class SlowUndeclaration:
            def __init__(self, real, seconds):
                self.real, self.seconds = real, seconds
                self.running = self.most_at_once = 0
                self.inside = threading.Event()

            def undeclare(self):
                self.running += 1
                self.most_at_once = max(self.most_at_once, self.running)
                self.inside.set()
                time.sleep(self.seconds)
                self.running -= 1
                self.seconds = 0
                self.real.undeclare()

        def meet(offset):
            sub = Subscriber(f"meet/slow/{offset}", session=session)
            slow = SlowUndeclaration(sub._zenoh_subscriber, 5.0 + offset)
            sub._zenoh_subscriber = slow
            first = threading.Thread(target=sub.shutdown, daemon=True)
            first.start()
            slow.inside.wait(5)
            second = threading.Thread(target=sub.shutdown, daemon=True)
            second.start()
            first.join(20)
            second.join(20)
            results[offset] = [first.is_alive(), second.is_alive(), slow.most_at_once]

        def busy():
            while not done.is_set():
                sum(range(1000))

        threading.Thread(target=busy, daemon=True).start()
        pairs = [threading.Thread(target=meet, args=(o,), daemon=True) for o in offsets]
        for t in pairs:
            t.start()
        for t in pairs:
            t.join(30)
        done.set()
        print("RESULT " + json.dumps(sorted(results.values())), flush=True)
        os._exit(0)
    """
    out = run_python(code, prelude=PRELUDE, timeout=90)
    (line,) = [l for l in out.stdout.splitlines() if l.startswith("RESULT ")]
    assert json.loads(line[len("RESULT "):]) == [[False, False, 1]] * 5, out.stderr


def test_a_publisher_shut_down_by_the_callback_its_blocked_put_waits_for(shared_session, logs):
    # A reliable, blocking put waits for the local subscriber's callback to
    # drain Zenoh's queue, and that callback shuts the publisher down.
    pub = Publisher("meet/feed", qos={"reliability": "reliable", "congestion_control": "block"})
    first, release = threading.Event(), threading.Event()
    took = []

    def callback(msg):
        if not first.is_set():
            first.set()
            release.wait(10)
            start = time.monotonic()
            pub.shutdown()
            took.append(time.monotonic() - start)

    sub = Subscriber("meet/feed", callback=callback, deserializer=None)
    refusals = []

    def publish_until_refused():
        for i in range(1_000_000):
            try:
                pub.publish(b"x" * 1024)
            except zenoh.ZError as e:
                refusals.append(str(e))
                return

    assert send_until_received(lambda: pub.publish(b"first"), first.is_set)
    feeder = threading.Thread(target=publish_until_refused)
    feeder.start()

    def stalled():  # the feeder's put is blocked behind the callback
        count = pub.get_stats()["publish_count"]
        time.sleep(0.3)
        return pub.get_stats()["publish_count"] == count

    assert until(stalled, timeout=20)
    release.set()
    feeder.join(20)
    assert not feeder.is_alive()
    assert until(lambda: took) and took[0] < 1.0
    assert refusals == ["Undeclared publisher"]
    count = pub.get_stats()["publish_count"]
    for _ in range(50):
        with pytest.raises(zenoh.ZError, match="Undeclared publisher"):
            pub.publish(b"late")
    assert pub.get_stats()["publish_count"] == count
    with pytest.raises(zenoh.ZError, match="Undeclared publisher"):
        pub.zenoh_publisher.undeclare()  # the last put out undeclared it
    sub.shutdown()
    assert [m for m in problems(logs) if "Failed to publish" not in m] == []


def fake_subscriber():
    sub = Subscriber("meet/fake", session=RecordingSession(), deserializer=None)
    return sub, lambda: sub._on_sample(FakeSample(b"x"))


def fake_service():
    srv = Service("meet/fake/svc", bytes.upper, session=RecordingSession(),
                  request_deserializer=None, response_serializer=None)
    query = FakeQuery(b"x")
    return srv, lambda: srv._on_query(query)


def counted(obj):
    stats = obj.get_stats()
    return stats.get("receive_count", stats.get("request_count"))


@pytest.mark.parametrize("make", [fake_subscriber, fake_service])
def test_a_message_waiting_for_the_lock_during_shutdown_is_not_counted(make):
    obj, handle = make()
    worker = threading.Thread(target=handle)
    with obj._lock:
        worker.start()
        time.sleep(0.1)  # the handler now waits for the lock
        shutdown = threading.Thread(target=obj.shutdown)
        shutdown.start()
        shutdown.join(5)
        assert not shutdown.is_alive()  # nothing under way to wait for
    worker.join(5)
    assert counted(obj) == 0
    if isinstance(obj, Subscriber):
        assert obj.get_latest() is None and obj.get_buffer() == []


# ---- a shutdown never waits on what user code holds ---------------------------
#
# A subscriber's two visible locks and a service's lock, held by the thread
# that then shuts the object down or by another one, while a message or
# request waits for them: shutdown returns at once, and nothing changes once
# it has returned. A message that waits for the state lock is dropped; one
# that waits for the buffer lock has been counted and kept as the latest,
# and stays out of the buffer.

HOLDERS = ["caller", "other thread"]


def hold(lock, holder, body):
    """Runs body() on a thread of its own while `lock` is held by that thread
    ("caller") or by another one; returns what body returned once the lock
    is free again, or raises if the thread is still stuck after 3 s."""
    held, free = threading.Event(), threading.Event()
    result = []

    def other():
        with lock:
            held.set()
            free.wait(10)

    def caller():
        if holder == "caller":
            with lock:
                result.append(body())
        else:
            held.wait(5)
            result.append(body())
        free.set()

    threads = [threading.Thread(target=caller, daemon=True)]
    if holder != "caller":
        threads.insert(0, threading.Thread(target=other, daemon=True))
    for t in threads:
        t.start()
    threads[-1].join(3)
    free.set()
    assert not threads[-1].is_alive(), "stuck behind a lock that user code holds"
    for t in threads:
        t.join(5)
    return result[0]


def stored(sub):
    """What the subscriber holds, read without its locks."""
    return sub._receive_count, sub._latest_message, list(sub._message_buffer)


def shut_down_between_the_locks(sub):
    """Shuts `sub` down once a message has been counted and waits for the
    buffer lock, which this thread holds; returns what the subscriber holds
    when shutdown returned and once the handler has ended."""
    count = sub._receive_count
    handler = threading.Thread(target=sub._on_sample, args=(FakeSample(b"x"),), daemon=True)
    with sub._buffer_lock:
        handler.start()
        assert until(lambda: sub._receive_count == count + 1, interval=0.001)
        sub.shutdown()
        at_return = stored(sub)
    handler.join(3)
    assert not handler.is_alive()
    return at_return, stored(sub)


class UsersSubscriber(Subscriber):
    """A subclass of the user's own, with nothing of its own in the way."""


@pytest.mark.parametrize("holder", HOLDERS)
@pytest.mark.parametrize("lock", ["_lock", "_buffer_lock"])
@pytest.mark.parametrize("cls", [Subscriber, BufferedSubscriber, UsersSubscriber])
def test_a_shutdown_never_waits_on_a_subscriber_lock_the_user_holds(
        shared_session, logs, cls, lock, holder):
    topic = f"meet/held/{cls.__name__}/{lock}/{holder.replace(' ', '-')}"
    sub = cls(topic, deserializer=None, buffer_size=10)
    pub = Publisher(topic, serializer=None)
    assert send_until_received(lambda: pub.publish(b"probe"), lambda: sub._receive_count)
    time.sleep(0.2)
    before = stored(sub)

    def publish_then_shut_down():
        pub.publish(b"x")
        time.sleep(0.3)  # the handler now waits for the held lock
        sub.shutdown()
        return stored(sub)

    at_return = hold(getattr(sub, lock), holder, publish_then_shut_down)
    time.sleep(0.5)
    assert stored(sub) == at_return  # nothing changes once shutdown returned
    met_between_the_locks = (before[0] + 1, b"x", before[2])
    assert at_return == (before if lock == "_lock" else met_between_the_locks)
    pub.shutdown()
    assert problems(logs) == []


class CapacityOnTheClass(Subscriber):
    buffer_size = 200  # a class attribute named like a field


class CallbackMethod(Subscriber):
    def callback(self, message):  # a method named like a field
        pass


class CountsItsInstances(Subscriber):
    made = 0

    def __init__(self, *args, **kwargs):
        type(self).made += 1  # a new version of the class each time
        super().__init__(*args, **kwargs)


def plain_subclass(i):
    return type(f"Plain{i}", (BufferedSubscriber,), {})


def float_capacity(sub):
    sub.buffer_size = 3.0


def numpy_capacity(sub):
    sub.buffer_size = np.int64(3)


def bool_capacity(sub):
    sub.buffer_size = True


def met_between_the_locks(sub):
    """What a message that waited for the buffer lock while `sub` was shut
    down leaves: counted and latest, not buffered, at once and later."""
    sub._on_sample(FakeSample(b"probe"))
    count, _, buffer = stored(sub)
    at_return, later = shut_down_between_the_locks(sub)
    assert at_return == later == (count + 1, b"x", buffer)


@pytest.mark.parametrize("cls, arrange", [
    (Subscriber, None),
    (BufferedSubscriber, None),
    (CapacityOnTheClass, None),
    (CallbackMethod, None),
    (Subscriber, float_capacity),
    (Subscriber, numpy_capacity),
    (Subscriber, bool_capacity),
], ids=["Subscriber", "BufferedSubscriber", "class attribute", "method", "float capacity",
        "NumPy capacity", "bool capacity"])
def test_a_message_that_meets_shutdown_between_the_locks_is_counted_not_buffered(cls, arrange):
    sub = cls("meet/between", session=RecordingSession(), deserializer=None)
    if arrange:
        arrange(sub)
    met_between_the_locks(sub)


def test_every_class_a_program_defines_meets_shutdown_the_same_way():
    # Hundreds of subclasses, and instances past the point where CPython
    # stops giving a class that keeps changing new versions: whether the
    # handler reads a class's fields directly or through getattr, what a
    # shutdown leaves is the same.
    for i in range(300):
        met_between_the_locks(plain_subclass(i)("meet/many", session=RecordingSession(),
                                                deserializer=None))
    for i in range(1100):
        sub = CountsItsInstances("meet/many", session=RecordingSession(), deserializer=None)
        if i % 100 == 0 or i >= 1000:
            met_between_the_locks(sub)


@pytest.mark.parametrize("holder", HOLDERS)
def test_a_shutdown_never_waits_on_the_service_lock_the_user_holds(shared_session, holder):
    srv = Service("meet/held/svc", bytes.upper, request_deserializer=None,
                  response_serializer=None)
    client = ServiceClient("meet/held/svc", request_serializer=None,
                           response_deserializer=None, timeout=2.0)
    assert client.call(b"probe") == b"PROBE"
    answers = []
    caller = threading.Thread(target=lambda: answers.append(client.call(b"x")))

    def call_then_shut_down():
        caller.start()
        time.sleep(0.3)  # the request now waits for the held lock
        srv.shutdown()
        return srv._request_count

    at_return = hold(srv._lock, holder, call_then_shut_down)
    caller.join(5)
    assert srv._request_count == at_return == 1
    assert answers == [None]


# Code of the user's that runs while a message is stored, and shuts the
# object down from there: shutdown must not wait for the store it is inside.

class ShutsDownOnCount(Subscriber):
    def __setattr__(self, name, value):
        super().__setattr__(name, value)
        if name == "_receive_count" and value:
            self.shutdown()


class Buffer(collections.UserList):
    """A message buffer that is not a list."""


class ShutsDownOnAppend(Buffer):
    def __init__(self, sub):
        super().__init__()
        self.sub = sub

    def append(self, item):
        super().append(item)
        self.sub.shutdown()


class ShutsDownWhenCollected:
    def __init__(self, sub):
        self.sub = sub
        self.cycle = self

    def __del__(self):
        self.sub.shutdown()


class CollectsOnAppend(Buffer):
    def append(self, item):
        super().append(item)
        gc.collect()  # runs ShutsDownWhenCollected.__del__ here


def counts_itself(sub):
    sub._message_buffer = []


def buffer_shuts_down(sub):
    sub._message_buffer = ShutsDownOnAppend(sub)


def collector_shuts_down(sub):
    ShutsDownWhenCollected(sub)  # garbage, collected during the store
    sub._message_buffer = CollectsOnAppend()


@pytest.mark.parametrize("cls, arrange", [
    (ShutsDownOnCount, counts_itself),
    (Subscriber, buffer_shuts_down),
    (Subscriber, collector_shuts_down),
], ids=["__setattr__", "buffer append", "__del__ by gc"])
def test_a_shutdown_from_user_code_inside_the_store_does_not_wait_for_itself(cls, arrange):
    sub = cls("meet/inside", session=RecordingSession(), deserializer=None)
    arrange(sub)
    handler = threading.Thread(target=sub._on_sample, args=(FakeSample(b"x"),), daemon=True)
    gc.disable()
    try:
        handler.start()
        handler.join(3)
    finally:
        gc.enable()
    assert not handler.is_alive()
    assert sub._zenoh_subscriber.undeclared == 1


class ShutsDownWhenDropped:
    """A field's value whose destructor shuts its object down."""

    def __init__(self, obj):
        self.obj = obj

    def __del__(self):
        self.obj.shutdown()


def subscriber_with(field):
    sub = Subscriber("meet/dropped", session=RecordingSession(), deserializer=None)
    setattr(sub, field, ShutsDownWhenDropped(sub))
    return sub, sub._on_sample, FakeSample(b"x"), lambda: sub._zenoh_subscriber


def service_with(field):
    srv = Service("meet/dropped/svc", bytes.upper, session=RecordingSession(),
                  request_deserializer=None, response_serializer=None)
    setattr(srv, field, ShutsDownWhenDropped(srv))
    return srv, srv._on_query, FakeQuery(b"x"), lambda: srv._queryable


@pytest.mark.parametrize("make, field", [
    (subscriber_with, "_last_receive_time_ns"),
    (subscriber_with, "_latest_message"),
    (service_with, "_last_request_time_ns"),
])
def test_a_value_the_store_lets_go_of_is_destroyed_after_it(make, field):
    obj, handle, event, entity = make(field)
    handler = threading.Thread(target=handle, args=(event,), daemon=True)
    started = time.monotonic()
    handler.start()
    handler.join(3)
    assert not handler.is_alive()
    assert time.monotonic() - started < 1.0  # not shutdown's wait for the pass it is in
    assert entity().undeclared == 1


def test_a_capacity_that_cannot_be_compared_stores_nothing():
    sub = Subscriber("meet/capacity", session=RecordingSession(), deserializer=None)
    sub.buffer_size = "5"  # reassigned: the constructor refuses it
    for _ in range(3):
        with pytest.raises(TypeError):
            sub._on_sample(FakeSample(b"x"))
    assert stored(sub) == (0, None, [])


# Code of the user's that runs while a message is stored, and reads the
# subscriber through its readers: it finds the other lock free.

class ReadsBufferOnCount(Subscriber):
    def __setattr__(self, name, value):
        super().__setattr__(name, value)
        if name == "_receive_count" and value:
            self.seen = self.get_buffer()


class ReadsLatestOnAppend(Buffer):
    def __init__(self, sub):
        super().__init__()
        self.sub = sub

    def append(self, item):
        super().append(item)
        self.sub.seen = self.sub.get_latest()


def reads_buffer(sub):
    pass


def buffer_reads_latest(sub):
    sub._message_buffer = ReadsLatestOnAppend(sub)


@pytest.mark.parametrize("cls, arrange", [
    (ReadsBufferOnCount, reads_buffer),
    (Subscriber, buffer_reads_latest),
], ids=["__setattr__ reads the buffer", "buffer append reads the latest"])
def test_user_code_inside_the_store_may_use_the_readers(cls, arrange):
    sub = cls("meet/reads", session=RecordingSession(), deserializer=None, buffer_size=10)
    arrange(sub)

    def handle():
        for data in (b"a", b"b", b"c"):
            sub._on_sample(FakeSample(data))

    handler = threading.Thread(target=handle, daemon=True)
    handler.start()
    handler.join(3)
    assert not handler.is_alive()
    assert sub._receive_count == 3 and list(sub._message_buffer) == [b"a", b"b", b"c"]


class CountsAndShutsDown(Service):
    def __setattr__(self, name, value):
        super().__setattr__(name, value)
        if name == "_request_count" and value:
            self.shutdown()


def test_a_service_shut_down_while_counting_does_not_wait_for_itself():
    srv = CountsAndShutsDown("meet/inside/svc", bytes.upper, session=RecordingSession(),
                             request_deserializer=None, response_serializer=None)
    query = FakeQuery(b"x")
    handler = threading.Thread(target=srv._on_query, args=(query,), daemon=True)
    handler.start()
    handler.join(3)
    assert not handler.is_alive()
    assert srv._queryable.undeclared == 1 and query.replies == []


@pytest.mark.parametrize("order", ["state first", "buffer first"])
def test_user_code_nesting_the_two_locks_does_not_deadlock_the_handler(order):
    sub = Subscriber("meet/nested", session=RecordingSession(), deserializer=None,
                     buffer_size=1000)
    outer, inner = (sub._lock, sub._buffer_lock)
    if order == "buffer first":
        outer, inner = inner, outer
    read_other = sub.get_buffer if order == "state first" else sub.get_latest
    stop = threading.Event()

    def user():
        while not stop.is_set():
            with outer:
                with inner:
                    pass
            with outer:
                read_other()  # takes the lock that is not held

    def handler(base):
        for i in range(200):
            sub._on_sample(FakeSample(b"%d" % (base + i)))

    threads = [threading.Thread(target=user, daemon=True)]
    threads += [threading.Thread(target=handler, args=(k * 1000,), daemon=True)
                for k in range(3)]
    for t in threads:
        t.start()
    for t in threads[1:]:
        t.join(20)
    stop.set()
    threads[0].join(5)
    assert not any(t.is_alive() for t in threads)
    count, latest, buffer = stored(sub)
    assert count == len(buffer) == len(set(buffer)) == 600 and latest in buffer
