"""Shutdowns that meet other work: concurrent shutdowns of one object, and
what Zenoh still delivers (samples and queries it had queued) once shutdown
has begun. Real Zenoh on loopback throughout."""

import json
import threading
import time

import pytest
import zenoh

import tessmir
from tessmir import Publisher, Service, ServiceClient, Subscriber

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


def test_a_message_being_stored_when_shutdown_begins_is_stored_before_it_returns():
    sub, handle = fake_subscriber()
    worker = threading.Thread(target=handle)
    with sub._buffer_lock:
        worker.start()
        assert until(lambda: sub._receive_count == 1)  # counted, waiting to buffer
        shutdown = threading.Thread(target=sub.shutdown)
        shutdown.start()
        shutdown.join(0.3)
        assert shutdown.is_alive()  # waits for the message under way
    shutdown.join(5)
    worker.join(5)
    assert not shutdown.is_alive()
    assert sub.get_buffer() == [b"x"] and counted(sub) == 1
