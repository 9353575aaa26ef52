"""SessionManager: choosing the configuration, sharing and counting the
session, the registries, clean-up and reset."""

import json
import threading
from pathlib import Path, PurePosixPath

import pytest
import zenoh

import tessmir
from tessmir.core import session as session_module
from tessmir.core.config import ZenohConfig
from tessmir.core.session import SessionManager

from loopback import free_port, loopback_dict, loopback_zenoh_config
from pathhelp import FsPath

PEER_DEFAULT = {"mode": "peer", "scouting": {"multicast": {"enabled": True}}}


class FakeSession:
    def __init__(self, fail_close=None):
        self.closed = 0
        self.fail_close = fail_close

    def close(self):
        self.closed += 1
        if self.fail_close:
            raise self.fail_close


class FakeZenoh:
    """Stands in for the zenoh module: records the configuration text."""

    def __init__(self):
        self.texts = []
        self.sessions = []
        outer = self

        class Config:
            @staticmethod
            def from_json5(text):
                outer.texts.append(text)
                return ("config", text)

        self.Config = Config

    def open(self, conf):
        s = FakeSession()
        self.sessions.append(s)
        return s

    @property
    def dicts(self):
        return [json.loads(t) for t in self.texts]


@pytest.fixture
def clean_env(monkeypatch):
    for name in ["TESSMIR_ZENOH_CONFIG", "ZENOH_CONFIG", "ZENOH_MODE", "ZENOH_ROUTER"]:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.fixture
def fake_zenoh(monkeypatch):
    fake = FakeZenoh()
    monkeypatch.setattr(session_module, "zenoh", fake)
    return fake


@pytest.fixture
def manager():
    """A fresh manager, detached from the class afterwards."""
    SessionManager.reset(SessionManager())  # detach whatever instance the class holds
    mgr = SessionManager()
    yield mgr
    for registry in (mgr._subscribers, mgr._publishers, mgr._services):
        registry.clear()  # its exit hook runs again when the test run ends
    mgr.reset()


class Recorder:
    def __init__(self, name, log, error=None):
        self.name, self.log, self.error = name, log, error

    def shutdown(self):
        self.log.append(self.name)
        if self.error:
            raise self.error


# ---- configuration choice ---------------------------------------------------


@pytest.mark.parametrize(
    "env, expected, line",
    [
        ({}, PEER_DEFAULT, "Created shared Zenoh session in peer mode"),
        ({"ZENOH_MODE": ""}, PEER_DEFAULT, "Created shared Zenoh session in peer mode"),
        (
            {"ZENOH_MODE": "client"},
            {
                "mode": "client",
                "connect": {"endpoints": ["tcp/localhost:7447"]},
                "scouting": {"multicast": {"enabled": False}},
            },
            "Created shared Zenoh session in client mode",
        ),
        (
            {"ZENOH_MODE": "client", "ZENOH_ROUTER": "tcp/127.0.0.1:9"},
            {
                "mode": "client",
                "connect": {"endpoints": ["tcp/127.0.0.1:9"]},
                "scouting": {"multicast": {"enabled": False}},
            },
            "Created shared Zenoh session in client mode",
        ),
        ({"ZENOH_MODE": "router"}, {"mode": "router"}, "Created shared Zenoh session in router mode"),
        ({"ZENOH_MODE": "peer"}, {"mode": "peer"}, "Created shared Zenoh session in peer mode"),
        ({"ZENOH_MODE": "CLIENT"}, {"mode": "CLIENT"}, "Created shared Zenoh session in CLIENT mode"),
    ],
)
def test_configuration_from_environment(clean_env, fake_zenoh, manager, logs, env, expected, line):
    for name, value in env.items():
        clean_env.setenv(name, value)
    session = manager.get_session()
    assert session is fake_zenoh.sessions[0]
    assert fake_zenoh.dicts == [expected]
    assert line in logs.messages("INFO")
    assert manager._reference_count == 1


def test_missing_env_file_falls_back_with_warning(clean_env, fake_zenoh, manager, logs, tmp_path):
    missing = str(tmp_path / "nope.yaml")
    clean_env.setenv("TESSMIR_ZENOH_CONFIG", "")
    clean_env.setenv("ZENOH_CONFIG", missing)
    manager.get_session()
    assert logs.messages("WARNING") == [f"Config file not found: {missing}, using defaults"]
    assert fake_zenoh.dicts == [PEER_DEFAULT]


@pytest.mark.parametrize(
    "given",
    [str, lambda path: path, PurePosixPath, lambda path: FsPath(str(path))],
    ids=["text", "path", "pure-path", "pathlike"],
)
def test_existing_file_is_loaded(clean_env, fake_zenoh, manager, logs, tmp_path, given):
    path = tmp_path / "z.json"
    path.write_text(json.dumps({"mode": "client", "connect": {"endpoints": ["tcp/127.0.0.1:1"]}}))
    manager.get_session(given(path))
    assert fake_zenoh.dicts == [{"mode": "client", "connect": {"endpoints": ["tcp/127.0.0.1:1"]}}]
    assert logs.messages("INFO")[:2] == [
        f"Loading Zenoh config from file: {path}",
        f"Created shared Zenoh session from config file: {path}",
    ]
    assert manager._config == ZenohConfig.from_file(Path(path))


def test_env_file_takes_priority_and_argument_overrides_env(clean_env, fake_zenoh, manager, tmp_path):
    env_file = tmp_path / "env.json"
    env_file.write_text('{"mode": "router"}')
    clean_env.setenv("ZENOH_CONFIG", str(env_file))
    clean_env.setenv("ZENOH_MODE", "client")
    manager.get_session()
    assert fake_zenoh.dicts == [{"mode": "router"}]


@pytest.mark.parametrize("as_path", [True, False], ids=["path", "text"])
def test_record_naming_a_missing_file(clean_env, fake_zenoh, manager, logs, tmp_path, as_path):
    missing = tmp_path / "missing.yaml"
    record = ZenohConfig(missing if as_path else str(missing), {"mode": "client"})
    manager.get_session(record)
    assert manager._config is record  # used unchanged
    assert fake_zenoh.dicts == [{"mode": "client"}]
    assert logs.messages("WARNING") == [f"Config file not found: {missing}, using defaults"]
    assert logs.messages("INFO") == ["Created shared Zenoh session in client mode"]


def test_record_naming_a_file_as_text(clean_env, fake_zenoh, manager, logs, tmp_path):
    path = tmp_path / "z.yaml"
    path.write_text("mode: router\n")
    manager.get_session(ZenohConfig(str(path)))
    assert fake_zenoh.dicts == [{"mode": "router"}]
    assert logs.messages("INFO") == [f"Created shared Zenoh session from config file: {path}"]
    assert logs.messages("WARNING") == []


def test_second_call_ignores_config_and_counts(fake_zenoh, manager, logs):
    first = manager.get_session(ZenohConfig(extra_config={"mode": "peer"}))
    logs.clear()
    second = manager.get_session("/does/not/matter.yaml")
    assert first is second
    assert manager._reference_count == 2
    assert logs.messages("INFO") == logs.messages("WARNING") == []
    assert len(fake_zenoh.texts) == 1


def test_release_never_closes(fake_zenoh, manager, logs):
    session = manager.get_session(ZenohConfig())
    manager.get_session()
    logs.clear()
    for _ in range(3):
        manager.release_session()
    assert manager._reference_count == 0
    assert logs.messages("DEBUG") == ["Session reference count: 1", "Session reference count: 0"]
    assert session.closed == 0
    assert manager.get_session() is session


@pytest.mark.parametrize(
    "config, error",
    [
        ("", AttributeError),  # a text is not a record
        (ZenohConfig(extra_config={"mode": object()}), TypeError),  # not JSON serialisable
    ],
)
def test_failed_opening_is_logged_and_raised(fake_zenoh, manager, logs, config, error):
    with pytest.raises(error) as info:
        manager.get_session(config)
    assert logs.messages("ERROR") == [f"Failed to create Zenoh session: {info.value}"]
    assert manager._session is None and manager._reference_count == 0
    assert manager._config is config
    # the lock was released and the next call starts afresh
    assert manager.get_session(ZenohConfig()) is fake_zenoh.sessions[0]


def test_directory_path_fails_the_opening(fake_zenoh, manager, logs, tmp_path):
    with pytest.raises(IsADirectoryError):
        manager.get_session(str(tmp_path))
    assert logs.messages("INFO") == [f"Loading Zenoh config from file: {tmp_path}"]
    assert logs.messages("ERROR")[0].startswith("Failed to create Zenoh session: ")


def test_unsupported_config_type_is_refused_without_a_line(fake_zenoh, manager, logs):
    with pytest.raises(TypeError, match="config must be"):
        manager.get_session(42)
    assert logs.messages("ERROR") == []
    assert fake_zenoh.texts == []


def test_zenoh_rejecting_the_configuration(manager, logs):
    with pytest.raises(Exception) as info:
        manager.get_session(ZenohConfig(extra_config={"mode": "not-a-mode"}))
    assert logs.messages("ERROR") == [f"Failed to create Zenoh session: {info.value}"]
    assert manager._session is None and manager._reference_count == 0


# ---- real sessions on loopback -------------------------------------------------


def test_real_session_from_record(manager, loopback_config):
    session = manager.get_session(loopback_config)
    assert isinstance(session, zenoh.Session)
    assert not session.is_closed()
    manager.cleanup()
    assert session.is_closed()
    assert manager._session is None


def test_real_session_from_file(manager, tmp_path, logs):
    path = tmp_path / "loopback.yaml"
    import yaml

    path.write_text(yaml.safe_dump(loopback_dict(listen_port=free_port())))
    session = manager.get_session(path)
    assert isinstance(session, zenoh.Session)
    assert f"Created shared Zenoh session from config file: {path}" in logs.messages("INFO")


def test_real_client_session_against_local_listener(clean_env, manager, logs):
    port = free_port()
    listener = zenoh.open(loopback_zenoh_config(listen_port=port))
    try:
        clean_env.setenv("ZENOH_MODE", "client")
        clean_env.setenv("ZENOH_ROUTER", f"tcp/127.0.0.1:{port}")
        session = manager.get_session()
        assert "Created shared Zenoh session in client mode" in logs.messages("INFO")
        received = threading.Event()
        sub = listener.declare_subscriber("tessmir/test/client", lambda s: received.set())
        for _ in range(50):
            session.put("tessmir/test/client", b"x")
            if received.wait(0.1):
                break
        assert received.is_set()
        sub.undeclare()
    finally:
        manager.cleanup()
        listener.close()


# ---- registries ---------------------------------------------------------------


def test_registries_keep_order_and_replace_in_place(manager, logs):
    a, b, c = object(), object(), object()
    manager.register_publisher("t1", a)
    manager.register_publisher("t2", b)
    manager.register_publisher("t1", c)
    manager.register_subscriber("s", a)
    manager.register_service("srv", b)
    assert manager.get_active_topics() == {"publishers": ["t1", "t2"], "subscribers": ["s"]}
    assert manager.get_active_services() == ["srv"]
    assert manager._publishers["t1"] is c
    assert logs.messages("DEBUG") == [
        "Registered publisher for 't1'",
        "Registered publisher for 't2'",
        "Registered publisher for 't1'",
        "Registered subscriber for 's'",
        "Registered service 'srv'",
    ]
    manager.unregister_publisher("t1")
    manager.unregister_publisher("t1")  # silent no-op
    manager.unregister_subscriber("missing")
    manager.unregister_service("srv")
    manager.register_publisher("t1", a)
    assert manager.get_active_topics()["publishers"] == ["t2", "t1"]
    assert manager.get_active_services() == []


def test_listings_and_stats_are_independent_copies(manager):
    assert manager.get_active_topics() == {"publishers": [], "subscribers": []}
    pub = object()
    manager.register_publisher("t", pub)
    stats = manager.get_stats()
    assert list(stats) == ["publishers", "subscribers", "services"]
    assert stats["publishers"]["t"] is pub
    stats["publishers"].clear()
    manager.get_active_topics()["publishers"].append("x")
    assert manager.get_active_topics()["publishers"] == ["t"]


# ---- clean-up and reset ---------------------------------------------------------


def test_cleanup_order_and_failing_shutdown(fake_zenoh, manager, logs):
    order = []
    manager.get_session(ZenohConfig())
    manager.register_publisher("p", Recorder("pub", order))
    manager.register_subscriber("bad", Recorder("sub-bad", order, RuntimeError("boom")))
    manager.register_subscriber("good", Recorder("sub-good", order))
    manager.register_service("srv", Recorder("srv", order))
    logs.clear()
    manager.cleanup()
    assert order == ["sub-bad", "sub-good", "pub", "srv"]
    assert logs.messages("INFO") == ["Cleaning up SessionManager resources"]
    assert logs.messages("ERROR") == ["Error shutting down subscriber for 'bad': boom"]
    assert fake_zenoh.sessions[0].closed == 1
    assert manager._session is None and manager._reference_count == 0
    # registries stay filled, so a second clean-up shuts them down again
    order.clear()
    manager.cleanup()
    assert order == ["sub-bad", "sub-good", "pub", "srv"]
    assert logs.messages("INFO").count("Cleaning up SessionManager resources") == 2
    assert fake_zenoh.sessions[0].closed == 1


@pytest.mark.parametrize("kind", ["publisher", "service"])
def test_cleanup_error_lines(manager, logs, kind):
    getattr(manager, f"register_{kind}")("n", Recorder("x", [], ValueError("bad")))
    manager.cleanup()
    expected = {
        "publisher": "Error shutting down publisher for 'n': bad",
        "service": "Error shutting down service 'n': bad",
    }[kind]
    assert logs.messages("ERROR") == [expected]


def test_shutdown_may_unregister_itself(manager):
    class Standalone:
        def __init__(self, topic):
            self.topic, self.calls = topic, 0

        def shutdown(self):
            self.calls += 1
            manager.unregister_subscriber(self.topic)

    subs = [Standalone(f"t{i}") for i in range(3)]
    for s in subs:
        manager.register_subscriber(s.topic, s)
    manager.cleanup()
    assert [s.calls for s in subs] == [1, 1, 1]
    assert manager.get_active_topics()["subscribers"] == []


def test_failing_close_still_forgets_the_session(fake_zenoh, manager, logs):
    manager.get_session(ZenohConfig())
    manager.get_session()
    fake_zenoh.sessions[0].fail_close = RuntimeError("close failed")
    manager.cleanup()
    assert logs.messages("ERROR") == ["Error closing Zenoh session: close failed"]
    assert manager._session is None and manager._reference_count == 0
    assert manager.get_session() is fake_zenoh.sessions[1]


def test_interrupt_in_shutdown_stops_cleanup(fake_zenoh, manager, logs):
    order = []
    manager.get_session(ZenohConfig())
    manager.register_subscriber("a", Recorder("a", order, KeyboardInterrupt()))
    manager.register_subscriber("b", Recorder("b", order))
    with pytest.raises(KeyboardInterrupt):
        manager.cleanup()
    assert order == ["a"]
    assert logs.messages("ERROR") == []
    assert fake_zenoh.sessions[0].closed == 0


def test_interrupt_in_close_propagates_after_forgetting(fake_zenoh, manager):
    manager.get_session(ZenohConfig())
    fake_zenoh.sessions[0].fail_close = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        manager.cleanup()
    assert manager._session is None and manager._reference_count == 0


def test_reset_detaches_the_instance(fake_zenoh, manager):
    manager.register_publisher("kept", object())
    manager.get_session(ZenohConfig())
    manager.reset()
    assert manager._initialized is False
    assert SessionManager._instance is None
    newer = SessionManager()
    try:
        assert newer is not manager
        assert newer.get_active_topics() == {"publishers": [], "subscribers": []}
        assert newer._session is None
        # the old instance stays usable and keeps its registries
        assert manager.get_active_topics()["publishers"] == ["kept"]
        assert manager.get_session() is fake_zenoh.sessions[1]
    finally:
        newer.reset()


def test_module_functions_keep_the_load_time_manager(fake_zenoh):
    original = session_module._session_manager
    assert tessmir.get_session_manager() is original
    try:
        original.reset()
        assert SessionManager() is not original
        assert tessmir.get_session_manager() is original
        assert tessmir.get_session(ZenohConfig()) is original._session
        assert tessmir.cleanup_session() is None
        assert original._session is None
    finally:
        SessionManager._instance = original
        original._initialized = True


def test_construction_is_a_singleton_across_threads(manager):
    manager.reset()
    results = []
    barrier = threading.Barrier(8)

    def construct():
        barrier.wait(timeout=5)
        results.append(SessionManager())

    threads = [threading.Thread(target=construct) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=10)
    assert len(results) == 8 and all(r is results[0] for r in results)
    results[0].reset()


def test_concurrent_get_session_opens_once(fake_zenoh, manager):
    barrier = threading.Barrier(8)
    sessions = []

    def take():
        barrier.wait(timeout=5)
        sessions.append(manager.get_session(ZenohConfig()))

    threads = [threading.Thread(target=take) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=10)
    assert len(fake_zenoh.sessions) == 1
    assert len(sessions) == 8 and all(s is sessions[0] for s in sessions)
    assert manager._reference_count == 8
