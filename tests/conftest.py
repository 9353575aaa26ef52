"""Shared fixtures.

Every Zenoh session opened by the suite stays on loopback with multicast
scouting off. As a safety net, TESSMIR_ZENOH_CONFIG points at a loopback
configuration for the whole run, so a test that opens the shared session
without a configuration of its own still never scouts the network.
"""

import json
import os
import signal
import tempfile

import pytest
import zenoh
from loguru import logger

from loopback import free_port, loopback_dict, loopback_zenoh_config


_SAFETY_DIR = tempfile.mkdtemp(prefix="tessmir-tests-")
_SAFETY_CONFIG = os.path.join(_SAFETY_DIR, "loopback.json")
with open(_SAFETY_CONFIG, "w") as f:
    json.dump(loopback_dict(), f)
os.environ["TESSMIR_ZENOH_CONFIG"] = _SAFETY_CONFIG
os.environ.pop("ZENOH_CONFIG", None)
os.environ.pop("ZENOH_MODE", None)
os.environ.pop("ZENOH_ROUTER", None)

# The library never configures loguru; the suite keeps its output quiet.
logger.remove()
logger.add(lambda m: None, level="TRACE")  # keeps every level enabled


class LogCapture:
    """Records what the library logs through loguru."""

    def __init__(self):
        self.records = []

    def __call__(self, message):
        self.records.append(message.record)

    def messages(self, level=None):
        return [
            r["message"]
            for r in self.records
            if level is None or r["level"].name == level.upper()
        ]

    def clear(self):
        self.records.clear()


@pytest.fixture
def logs():
    capture = LogCapture()
    handler_id = logger.add(capture, level="TRACE", format="{message}")
    yield capture
    logger.remove(handler_id)


@pytest.fixture
def ctrl_c_raises():
    """For the test's length, SIGINT (and so `_thread.interrupt_main()`)
    raises KeyboardInterrupt in the main thread, as in an interpreter started
    from a terminal. A suite started as a background job of a
    non-interactive shell inherits SIGINT ignored, and Python then installs
    no handler of its own. What was there before is put back."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def loopback_config():
    """A ZenohConfig for a peer listening on a free loopback port."""
    import tessmir

    port = free_port()
    cfg = tessmir.ZenohConfig(extra_config=loopback_dict(listen_port=port))
    cfg.port = port  # handy for tests that connect a second peer
    return cfg


@pytest.fixture
def shared_session(loopback_config):
    """The library's shared session, opened on loopback; cleaned up afterwards."""
    import tessmir

    session = tessmir.get_session(loopback_config)
    yield session
    tessmir.cleanup_session()


@pytest.fixture
def raw_peer(loopback_config, shared_session):
    """A second, raw Zenoh session connected to the library's shared session."""
    peer = zenoh.open(loopback_zenoh_config(connect_port=loopback_config.port))
    yield peer
    peer.close()


@pytest.fixture(autouse=True)
def _fresh_shared_session():
    """Each test starts and ends without a shared session open."""
    yield
    import tessmir

    manager = tessmir.get_session_manager()
    if manager._session is not None:
        tessmir.cleanup_session()
