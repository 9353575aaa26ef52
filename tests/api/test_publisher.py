"""Publisher: quality of service, payloads, statistics, modes, shutdown."""

import gc
import threading

import pytest
import zenoh

import tessmir
from tessmir.api import publisher as publisher_module
from tessmir.api.publisher import Publisher

from apihelp import RecordingSession, send_until_received, until

R, CC, P = zenoh.Reliability, zenoh.CongestionControl, zenoh.Priority


def declared_settings(qos):
    session = RecordingSession()
    Publisher("qos/topic", session=session, serializer=None, qos=qos)
    (entity,) = session.declared
    assert entity.args == ("qos/topic",)
    assert set(entity.kwargs) == {"reliability", "congestion_control", "priority"}
    return entity.kwargs["reliability"], entity.kwargs["congestion_control"], entity.kwargs["priority"]


@pytest.mark.parametrize(
    "qos, expected",
    [
        (None, (R.BEST_EFFORT, CC.DROP, P.DATA)),
        ({}, (R.BEST_EFFORT, CC.DROP, P.DATA)),
        ({"depth": 10}, (R.BEST_EFFORT, CC.DROP, P.DATA)),
        ({"reliability": "reliable"}, (R.RELIABLE, CC.DROP, P.DATA)),
        ({"reliability": "RELIABLE"}, (R.BEST_EFFORT, CC.DROP, P.DATA)),
        ({"reliability": "best_effort"}, (R.BEST_EFFORT, CC.DROP, P.DATA)),
        ({"congestion_control": "block"}, (R.BEST_EFFORT, CC.BLOCK, P.DATA)),
        ({"congestion_control": "BLOCK"}, (R.BEST_EFFORT, CC.DROP, P.DATA)),
        ({"priority": "real_time"}, (R.BEST_EFFORT, CC.DROP, P.REAL_TIME)),
        ({"priority": "interactive_high"}, (R.BEST_EFFORT, CC.DROP, P.INTERACTIVE_HIGH)),
        ({"priority": "interactive_low"}, (R.BEST_EFFORT, CC.DROP, P.INTERACTIVE_LOW)),
        ({"priority": "data_high"}, (R.BEST_EFFORT, CC.DROP, P.DATA_HIGH)),
        ({"priority": "data_low"}, (R.BEST_EFFORT, CC.DROP, P.DATA_LOW)),
        ({"priority": "background"}, (R.BEST_EFFORT, CC.DROP, P.BACKGROUND)),
        ({"priority": "urgent"}, (R.BEST_EFFORT, CC.DROP, P.DATA)),
        ({"priority": None}, (R.BEST_EFFORT, CC.DROP, P.DATA)),
        (
            {"reliability": "reliable", "congestion_control": "block", "priority": "data_high"},
            (R.RELIABLE, CC.BLOCK, P.DATA_HIGH),
        ),
    ],
)
def test_qos_mapping_on_declaration(qos, expected):
    assert declared_settings(qos) == expected


class GetOnly:
    """Any object with `get` serves as the qos mapping."""

    def __init__(self, data):
        self.data = data

    def get(self, key, default=None):
        return self.data.get(key, default)


def test_qos_is_read_only_through_get():
    assert declared_settings(GetOnly({"reliability": "reliable"})) == (R.RELIABLE, CC.DROP, P.DATA)


@pytest.mark.parametrize(
    "qos, error",
    [({"priority": ["data"]}, TypeError), ([("reliability", "reliable")], TypeError)],
)
def test_bad_qos_fails_before_declaring_without_a_line(qos, error, logs):
    session = RecordingSession()
    with pytest.raises(error):
        Publisher("qos/bad", session=session, serializer=None, qos=qos)
    assert session.declared == []
    assert [m for m in logs.messages() if "publisher" in m.lower() and "Created" not in m] == []


def test_payload_choice():
    seen = []

    def serializer(message):
        seen.append(message)
        return b"encoded"

    session = RecordingSession()
    pub = Publisher("p/payload", session=session, serializer=serializer)
    pub.publish(b"\x0c raw bytes")
    pub.publish(bytearray(b"mutable"))
    pub.publish({"a": 1})
    pub.publish_raw(b"raw")
    assert session.declared[0].puts == [b"\x0c raw bytes", b"encoded", b"encoded", b"raw"]
    assert seen == [bytearray(b"mutable"), {"a": 1}]

    plain = Publisher("p/plain", session=session, serializer=None)
    plain.publish("text")
    assert session.declared[1].puts == ["text"]


def test_failing_serializer_is_logged_raised_and_not_counted(logs):
    def serializer(message):
        raise ValueError("cannot encode")

    session = RecordingSession()
    pub = Publisher("p/fail", session=session, serializer=serializer)
    with pytest.raises(ValueError, match="cannot encode"):
        pub.publish(42)
    assert logs.messages("error") == ["Failed to publish on 'p/fail': cannot encode"]
    assert pub.get_stats()["publish_count"] == 0

    session.declared[0].fail_put = RuntimeError("link down")
    pub.topic = "p/renamed"
    with pytest.raises(RuntimeError):
        pub.publish_raw(b"x")
    assert logs.messages("error")[-1] == "Failed to publish raw data on 'p/renamed': link down"
    assert pub.get_stats() == {"topic": "p/renamed", "publish_count": 0, "last_publish_time_ns": None}


def test_statistics():
    pub = Publisher("p/stats", session=RecordingSession(), serializer=None)
    assert pub.get_stats() == {"topic": "p/stats", "publish_count": 0, "last_publish_time_ns": None}
    pub.publish(b"one")
    first = pub.get_stats()["last_publish_time_ns"]
    pub.publish_raw(b"two")
    stats = pub.get_stats()
    assert stats["publish_count"] == 2
    assert isinstance(first, int) and stats["last_publish_time_ns"] >= first > 1_600_000_000 * 10**9


def test_fields_and_properties():
    session = RecordingSession()
    pub = Publisher("p/fields", session=session)
    assert pub.topic == "p/fields"
    assert pub.serializer is publisher_module.serialize_auto
    assert pub._managed_session is False
    assert pub.session is session is pub._session
    assert pub.zenoh_publisher is session.declared[0]
    assert type(pub._lock) is type(threading.Lock())
    assert Publisher("p/none", session=session, serializer=None).serializer is None


def test_standalone_registration_and_shutdown(shared_session, logs):
    first = Publisher("p/shared", serializer=None)
    assert "Created standalone publisher for 'p/shared'" in logs.messages("info")
    assert first.session is shared_session
    second = Publisher("p/shared", serializer=None)
    registry = tessmir.get_session_manager()._publishers
    assert registry["p/shared"] is second
    first.shutdown()  # removes whatever is registered under the topic
    assert "p/shared" not in registry
    second.shutdown()
    second.shutdown()
    first.shutdown()
    assert logs.messages("warning") == []


def test_node_mode_leaves_the_registry_alone(shared_session, logs):
    manager = tessmir.get_session_manager()
    marker = object()
    manager.register_publisher("p/node", marker)
    try:
        pub = Publisher("p/node", session=shared_session, serializer=None)
        assert "Created publisher for topic 'p/node'" in logs.messages("debug")
        pub.shutdown()
        pub.shutdown()
        assert manager._publishers["p/node"] is marker
    finally:
        manager.unregister_publisher("p/node")
    assert logs.messages("warning") == []


def test_with_block_shuts_down_and_lets_the_error_through(shared_session):
    with pytest.raises(KeyError):
        with Publisher("p/with", serializer=None) as pub:
            assert "p/with" in tessmir.get_active_topics()["publishers"]
            raise KeyError("inside")
    assert "p/with" not in tessmir.get_active_topics()["publishers"]
    with pytest.raises(zenoh.ZError, match="Undeclared"):
        pub.zenoh_publisher.undeclare()


def test_publish_after_shutdown_fails_in_zenoh(shared_session, logs):
    pub = Publisher("p/after", session=shared_session, serializer=None)
    pub.shutdown()
    with pytest.raises(zenoh.ZError):
        pub.publish(b"late")
    assert logs.messages("error") == ["Failed to publish on 'p/after': Undeclared publisher"]
    assert pub.get_stats()["publish_count"] == 0


def test_destruction_undeclares(shared_session, raw_peer):
    received = []
    sub = raw_peer.declare_subscriber("p/dropped", lambda s: received.append(s.payload.to_bytes()))
    pub = Publisher("p/dropped", session=shared_session, serializer=None)
    assert send_until_received(lambda: pub.publish(b"hello"), lambda: received)
    zenoh_publisher = pub.zenoh_publisher
    del pub
    gc.collect()
    with pytest.raises(zenoh.ZError, match="Undeclared"):
        zenoh_publisher.put(b"after")
    sub.undeclare()


@pytest.mark.parametrize("publishers", [1, 3])
def test_shutdown_racing_with_publish(shared_session, logs, publishers):
    # Zenoh refuses to undeclare a publisher while a put runs on it, and the
    # publisher would then stay declared.
    for _ in range(5):
        pub = Publisher("p/race", session=shared_session, serializer=None)
        stop = threading.Event()
        failures = []

        def publish_loop():
            while not stop.is_set():
                try:
                    pub.publish(b"x" * 64)
                except zenoh.ZError as e:
                    failures.append(str(e))
                    return

        threads = [threading.Thread(target=publish_loop) for _ in range(publishers)]
        for t in threads:
            t.start()
        assert until(lambda: pub.get_stats()["publish_count"] > 200)
        pub.shutdown()
        stop.set()
        for t in threads:
            t.join(timeout=10)
        assert not any(t.is_alive() for t in threads)
        assert logs.messages("warning") == []
        assert set(failures) <= {"Undeclared publisher"}
        with pytest.raises(zenoh.ZError, match="Undeclared publisher"):
            pub.zenoh_publisher.undeclare()


def test_the_visible_lock_guards_the_statistics():
    pub = Publisher("p/lock", session=RecordingSession(), serializer=None)
    done = threading.Event()
    worker = threading.Thread(target=lambda: (pub.publish(b"x"), pub.get_stats(), done.set()))
    with pub._lock:
        worker.start()
        assert not done.wait(0.2)  # the publication waits to count itself
        assert pub._publish_count == 0
    assert done.wait(5.0)
    worker.join(5.0)
    assert pub.get_stats()["publish_count"] == 1
    pub._lock = threading.RLock()  # any lock object serves
    pub.publish(b"y")
    assert pub.get_stats()["publish_count"] == 2
