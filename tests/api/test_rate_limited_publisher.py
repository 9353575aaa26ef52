"""RateLimitedPublisher: pacing, skipping, rate changes, refused rates."""

import gc
import math
import threading
import time
import weakref

import pytest
import zenoh

import tessmir
from tessmir.api import publisher as publisher_module
from tessmir.api.publisher import Publisher, RateLimitedPublisher
from tessmir.utils import RateLimiter

from apihelp import RecordingSession, SessionProxy, send_until_received, until


def node_publisher(rate=1.0, **kwargs):
    session = RecordingSession()
    kwargs.setdefault("serializer", None)
    pub = RateLimitedPublisher("r/topic", rate, session=session, **kwargs)
    return pub, session.declared[0]


class RecordingLimiter(RateLimiter):
    made = []

    def __init__(self, *args, **kwargs):
        RecordingLimiter.made.append((args, kwargs))
        super().__init__(*args, **kwargs)


@pytest.mark.parametrize("rate, text", [(30.0, "30.0"), (30, "30"), (2.5, "2.5")])
def test_construction(rate, text, logs, monkeypatch):
    RecordingLimiter.made = []
    monkeypatch.setattr(publisher_module, "RateLimiter", RecordingLimiter)
    pub, entity = node_publisher(rate, qos={"reliability": "reliable"}, burst=10)
    assert isinstance(pub, Publisher)
    assert entity.kwargs["reliability"] == zenoh.Reliability.RELIABLE
    assert RecordingLimiter.made == [((), {"rate_hz": rate})]
    assert type(pub._rate_limiter) is RecordingLimiter and pub._burst == 10
    assert pub.get_rate() is rate  # as passed, not recomputed from the period
    assert logs.messages("debug")[-2:] == [
        "Created publisher for topic 'r/topic'",
        f"Created rate-limited publisher for 'r/topic' at {text} Hz",
    ]

    pub.topic = "r/renamed"
    pub.set_rate(rate * 2)
    assert RecordingLimiter.made[-1] == ((), {"rate_hz": rate * 2})
    assert logs.messages("debug")[-1] == f"Updated rate for 'r/renamed' to {rate * 2} Hz"


BAD_RATES = [0, 0.0, -5.0, math.inf, -math.inf, math.nan, 1e10, 1e-12]


def limiter_error(rate):
    with pytest.raises(ValueError) as refused:
        RateLimiter(rate_hz=rate)
    return str(refused.value)


@pytest.mark.parametrize("rate", BAD_RATES)
def test_refused_rate_in_set_rate_keeps_the_old_limiter(rate, logs):
    pub, _ = node_publisher(10.0)
    limiter = pub._rate_limiter
    logs.clear()
    with pytest.raises(ValueError) as refused:
        pub.set_rate(rate)
    assert str(refused.value) == limiter_error(rate)
    assert pub._rate_limiter is limiter and pub.get_rate() == 10.0
    assert logs.messages() == []


class Kept(RateLimitedPublisher):
    """Keeps its instances alive: what is cleaned up, the constructor did."""

    instances = []

    def __init__(self, *args, **kwargs):
        Kept.instances.append(self)
        super().__init__(*args, **kwargs)


@pytest.fixture
def kept():
    yield Kept
    Kept.instances.clear()


@pytest.mark.parametrize("rate", BAD_RATES)
def test_refused_rate_in_node_mode_declares_nothing(rate, logs, kept):
    session = RecordingSession()
    with pytest.raises(ValueError) as refused:
        kept("r/bad", rate, session=session, serializer=None)
    assert str(refused.value) == limiter_error(rate)
    assert session.declared == []
    assert logs.messages("warning") == logs.messages("error") == []


class RefusingLimiter:
    """A limiter put in the module's place that refuses what the library's
    own takes: it refuses only once the publisher has been declared."""

    def __init__(self, rate_hz):
        raise ValueError(f"Rate refused: {rate_hz}")


@pytest.fixture
def refusing_limiter(monkeypatch):
    monkeypatch.setattr(publisher_module, "RateLimiter", RefusingLimiter)


def test_refused_rate_in_node_mode_undeclares(refusing_limiter, logs, kept):
    session = RecordingSession()
    with pytest.raises(ValueError, match="^Rate refused: 10.0$"):
        kept("r/bad", 10.0, session=session, serializer=None)
    (entity,) = session.declared
    assert entity.undeclared == 1
    assert not any("rate-limited" in m for m in logs.messages())
    assert logs.messages("warning") == logs.messages("error") == []


def test_refused_rate_standalone_leaves_nothing_behind(
    refusing_limiter, shared_session, monkeypatch, logs, kept
):
    proxy = SessionProxy(shared_session)
    monkeypatch.setattr(publisher_module, "get_session", lambda config: proxy)
    manager = tessmir.get_session_manager()
    with pytest.raises(ValueError, match="Rate refused"):
        kept("r/standalone", 10.0, serializer=None)
    assert "r/standalone" not in manager._publishers
    (entity,) = proxy.declared
    with pytest.raises(zenoh.ZError, match="Undeclared"):
        entity.undeclare()
    gc.collect()
    assert logs.messages("warning") == []


@pytest.mark.parametrize("skip", ["publish", "publish_nowait"])
def test_non_blocking_publication_is_dropped_without_encoding(skip):
    encoded = []

    def serializer(message):
        encoded.append(message)
        return b"enc"

    pub, entity = node_publisher(1.0, serializer=serializer)
    send = (lambda m: pub.publish(m, blocking=False)) if skip == "publish" else pub.publish_nowait
    assert send("first") is True  # nothing counted yet: accepted at once
    assert send("second") is False
    assert encoded == ["first"] and entity.puts == [b"enc"]
    assert pub.get_stats()["publish_count"] == 1
    assert pub.get_rate_stats()["iterations"] == 1


def test_publish_raw_is_never_paced():
    pub, entity = node_publisher(0.5)
    for i in range(20):
        pub.publish_raw(bytes([i]))
    assert len(entity.puts) == 20
    assert pub.get_rate_stats()["iterations"] == 0


@pytest.mark.parametrize("burst", [1, 10])
def test_blocking_publications_follow_the_grid(burst):
    rate, count = 50.0, 6
    pub, entity = node_publisher(rate, burst=burst)
    start = time.perf_counter()
    results = [pub.publish(b"x") for _ in range(count)]
    elapsed = time.perf_counter() - start
    assert results == [True] * count and len(entity.puts) == count
    # the first deadline is one period after construction; no burst is let through
    assert elapsed >= (count - 1) / rate
    assert pub.get_rate_stats()["iterations"] == count


def test_a_publication_in_flight_keeps_its_limiter_and_waits_without_the_gil():
    pub, entity = node_publisher(2.0)
    old = pub._rate_limiter
    old_ref = weakref.ref(old)
    first_deadline = old.next_time_ns
    results = []
    worker = threading.Thread(target=lambda: results.append(pub.publish(b"late")))
    worker.start()
    assert until(lambda: old.next_time_ns != first_deadline)  # it claimed its deadline
    del old
    pub.set_rate(1000.0)
    gc.collect()
    assert old_ref() is not None  # the publication holds it for the whole wait
    spins = 0
    while worker.is_alive() and spins < 50_000_000:
        spins += 1  # Python runs here while the publication waits
    worker.join(5.0)
    assert results == [True] and entity.puts == [b"late"]
    assert spins > 1000
    gc.collect()
    assert old_ref() is None
    assert pub.get_rate_stats()["iterations"] == 0  # the new limiter was not used


def test_rate_statistics_and_reset():
    pub, _ = node_publisher(100.0)
    stats = pub.get_rate_stats()
    assert set(stats) == {"actual_rate", "average_rate", "target_rate", "missed_deadlines",
                          "iterations", "adaptive"}
    assert stats["target_rate"] == 100.0 and stats["adaptive"] is False
    for _ in range(3):
        pub.publish(b"x")
    assert pub.get_rate_stats()["iterations"] == 3
    pub.reset_rate_limiter()
    assert pub.get_rate_stats()["iterations"] == 0
    assert pub.get_rate() == 100.0
    assert pub.get_stats()["publish_count"] == 3

    pub.set_rate(10.0)
    assert pub.get_rate() == 10.0 and pub.get_rate_stats()["iterations"] == 0


def test_failing_publication_uses_the_slot_and_raises(logs):
    def serializer(message):
        raise TypeError("cannot encode")

    pub, entity = node_publisher(1.0, serializer=serializer)
    with pytest.raises(TypeError, match="cannot encode"):
        pub.publish_nowait({"a": 1})
    assert logs.messages("error") == ["Failed to publish on 'r/topic': cannot encode"]
    assert pub.get_rate_stats()["iterations"] == 1
    assert pub.get_stats()["publish_count"] == 0 and entity.puts == []
    assert pub.publish_nowait({"a": 1}) is False  # the slot was used


def test_every_publication_after_shutdown_is_refused_without_asking_the_limiter(logs):
    pub, entity = node_publisher(1.0, serializer=None)
    pub.shutdown()
    attempts = [lambda: pub.publish(b"a"), lambda: pub.publish(b"b", blocking=False),
                lambda: pub.publish_nowait(b"c")] * 2
    for attempt in attempts:
        with pytest.raises(zenoh.ZError, match="Undeclared publisher"):
            attempt()
    assert pub.get_rate_stats()["iterations"] == 0  # no slot taken, no wait
    assert pub.get_stats()["publish_count"] == 0 and entity.puts == []
    assert logs.messages("error") == ["Failed to publish on 'r/topic': Undeclared publisher"] * 6


def test_standalone_over_zenoh(shared_session, raw_peer):
    received = []
    sub = raw_peer.declare_subscriber("r/live", lambda s: received.append(s.payload.to_bytes()))
    with RateLimitedPublisher("r/live", 1000.0) as pub:
        assert tessmir.get_session_manager()._publishers["r/live"] is pub
        assert send_until_received(lambda: pub.publish({"n": 1}), lambda: received)
    assert "r/live" not in tessmir.get_active_topics()["publishers"]
    assert received[0] == tessmir.serialize_auto({"n": 1})
    sub.undeclare()
