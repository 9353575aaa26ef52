"""Shutdowns that meet other work: concurrent shutdowns of one object, and
what Zenoh still delivers (samples and queries it had queued) once shutdown
has begun. Real Zenoh on loopback throughout."""

import threading
import time

import pytest
import zenoh

import tessmir
from tessmir import Publisher, Service, ServiceClient, Subscriber

from apihelp import send_until_received, until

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
