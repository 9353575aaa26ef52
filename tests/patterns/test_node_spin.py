"""Node: spinning in the foreground and the background, shutdown, the time
and log helpers and context-manager use."""

import contextlib
import math
import signal
import threading
import time

import pytest

import tessmir
from tessmir.patterns.node import Node

from nodehelp import (  # noqa: F401
    make_node,
    manager,
    manager_calls,
    standins,
    until,
)
from children import PRELUDE, start_python, stop


def spinners(name):
    return [t for t in threading.enumerate() if t.name == f"Node-{name}-spin"]


def spin_in_thread(node):
    """Runs node.spin() on a thread of its own; returns the thread and the
    list that receives what spin raised."""
    raised = []

    def run():
        try:
            node.spin()
        except BaseException as e:  # noqa: BLE001 - the test inspects it
            raised.append(e)

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    assert until(lambda: node._running is True)
    return worker, raised


@contextlib.contextmanager
def shutdown_wrapped(node, error=None):
    """Counts the node's shutdowns (which still run); `error` is raised
    after each."""
    calls = []
    real = node.shutdown

    def shutdown():
        calls.append(1)
        real()
        if error is not None:
            raise error

    node.shutdown = shutdown
    try:
        yield calls
    finally:
        del node.shutdown


# ---- spin on the caller's thread -----------------------------------------------


def test_spin_returns_after_a_shutdown_from_another_thread(make_node, manager, logs):
    node = make_node("fg")
    tessmir.get_session()  # a second reference, so that both releases show
    worker, raised = spin_in_thread(node)
    assert "Node 'fg' spinning..." in logs.messages("INFO")
    node.shutdown()
    worker.join(5)
    assert not worker.is_alive() and raised == []
    info = logs.messages("INFO")
    assert info.count("Shutting down node 'fg'") == 2
    assert info.count("Released session reference for node 'fg'") == 2
    assert manager._reference_count == 0


class BrokenFlag:
    def __bool__(self):
        raise ValueError("flag broke")


@pytest.mark.parametrize("shutdown_error", [None, RuntimeError("shutdown broke")])
def test_other_errors_end_spin_after_the_shutdown(make_node, shutdown_error):
    node = make_node("fg")
    with shutdown_wrapped(node, shutdown_error) as calls:
        worker, raised = spin_in_thread(node)
        node._running = BrokenFlag()
        worker.join(5)
    assert calls == [1]
    (error,) = raised
    if shutdown_error is None:
        assert isinstance(error, ValueError)
    else:
        assert error is shutdown_error and isinstance(error.__context__, ValueError)


CTRL_C = """
node = Node("cc", LOOPBACK)
node.create_publisher("cc/out")

def body():
    node.spin()
    print("spin returned", flush=True)

if IN_WITH:
    with node:
        body()
else:
    body()
print("done", flush=True)
"""


@pytest.mark.parametrize("in_with, shutdowns", [(False, 1), (True, 2)])
def test_ctrl_c_ends_spin_normally(in_with, shutdowns):
    proc = start_python(f"IN_WITH = {in_with}\n" + CTRL_C, prelude=PRELUDE, ctrl_c=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
    reader.start()
    try:
        assert until(lambda: any("Node 'cc' spinning..." in l for l in lines), timeout=20)
        time.sleep(0.2)  # well inside the loop
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=20) == 0, proc.stderr.read()
    finally:
        stop(proc)
    reader.join(5)
    out = [l.rstrip("\n") for l in lines]
    assert "INFO|tessmir.patterns.node|Node 'cc' interrupted" in out
    assert out.count("INFO|tessmir.patterns.node|Shutting down node 'cc'") == shutdowns
    assert "DEBUG|tessmir.patterns.node|Shutdown publisher for 'cc/out'" in out
    assert out.index("spin returned") < out.index("done")


# ---- spin in the background ----------------------------------------------------


def test_background_spinning_lifecycle(make_node, logs):
    node = make_node("cam")
    node.spin_in_background()
    thread = node._spin_thread
    assert thread.name == "Node-cam-spin" and thread.daemon and thread.is_alive()
    assert node._running is True

    node.spin_in_background()
    assert node._spin_thread is thread and spinners("cam") == [thread]
    assert logs.messages("WARNING") == ["Node 'cam' already spinning in background"]
    assert logs.messages("INFO").count("Node 'cam' spinning in background") == 1

    node.shutdown()
    assert until(lambda: not thread.is_alive())
    assert node._spin_thread is thread and node._running is False

    node.spin_in_background()
    again = node._spin_thread
    assert again is not thread and again.name == "Node-cam-spin" and again.is_alive()
    assert node._running is True


class LingeringNode(Node):
    """Its spin thread stays alive for a while after leaving the loop."""

    def _spin_background(self):
        super()._spin_background()
        self.left.set()
        self.release.wait(5)


def test_restart_while_the_stopped_thread_is_still_finishing(make_node, logs):
    node = make_node("slow", cls=LingeringNode)
    node.left, node.release = threading.Event(), threading.Event()
    node.spin_in_background()
    old = node._spin_thread
    node._running = False  # as shutdown does first
    try:
        assert node.left.wait(5) and old.is_alive()
        node.spin_in_background()
        new = node._spin_thread
        assert new is not old and new.is_alive() and node._running is True
        assert logs.messages("WARNING") == []
    finally:
        node.release.set()
    old.join(5)
    time.sleep(0.3)  # several poll periods
    assert new.is_alive() and spinners("slow") == [new]


def test_restart_right_after_the_flag_was_cleared(make_node):
    node = make_node("quick")
    node.spin_in_background()
    node._running = False
    node.spin_in_background()  # the old loop has not seen the cleared flag yet
    time.sleep(0.3)  # several poll periods
    assert node._running is True
    assert until(lambda: spinners("quick") == [node._spin_thread])


def test_shutdown_with_a_thread_that_never_started(make_node, monkeypatch):
    # A failed start leaves a thread that never runs: shutdown must not wait
    # for it, and the next call starts a fresh one.
    node = make_node("nostart")

    def refuse(thread):
        raise RuntimeError("can't start new thread")

    with monkeypatch.context() as patch:
        patch.setattr(threading.Thread, "start", refuse)
        with pytest.raises(RuntimeError, match="can't start"):
            node.spin_in_background()
    node.shutdown()
    node.spin_in_background()
    assert node._spin_thread.is_alive()


# ---- shutdown ------------------------------------------------------------------


@pytest.mark.parametrize("error", [RuntimeError("boom"), KeyboardInterrupt()])
def test_shutdown_order_and_a_failing_publisher(
    make_node, standins, manager, manager_calls, logs, error
):
    node = make_node("n")
    p1, p2, p3 = (node.create_publisher(t) for t in ("p1", "p2", "p3"))
    node.create_subscriber("s", None)
    node.create_service("v", None)
    client = node.create_service_client("c")
    p2.shutdown_error = error
    sequence = []
    standins.probe = manager_calls.probe = sequence.append
    try:
        with pytest.raises(type(error)) if isinstance(error, KeyboardInterrupt) else contextlib.nullcontext():
            node.shutdown()
    finally:
        p2.shutdown_error = None

    head = ["shutdown p1", "unregister_publisher", "shutdown p2"]
    if isinstance(error, KeyboardInterrupt):
        assert sequence == head
        assert not any(m.startswith("Error shutting down") for m in logs.messages())
        return
    assert sequence == head + [
        "shutdown p3", "unregister_publisher",
        "shutdown s", "unregister_subscriber",
        "shutdown v", "unregister_service",
        "release_session",
    ]
    assert logs.messages("ERROR") == ["Error shutting down publisher for 'p2': boom"]
    debug = logs.messages("DEBUG")
    for line in ["Shutdown publisher for 'p1'", "Shutdown publisher for 'p3'",
                 "Shutdown subscriber for 's'", "Shutdown service 'v'"]:
        assert line in debug
    assert manager.get_active_topics() == {"publishers": ["p2"], "subscribers": []}
    assert manager.get_active_services() == []
    assert "Released session reference for node 'n'" in logs.messages("INFO")
    # nothing is forgotten, and the client is left alone
    assert list(node.publishers.values()) == [p1, p2, p3]
    assert node.service_clients == {"c": client}
    assert ("shutdown", "ServiceClient", "c") not in standins.events


def test_second_shutdown_repeats_every_step(make_node, standins, manager):
    node = make_node("n")
    pub = node.create_publisher("p")
    tessmir.get_session()  # reference count 2
    node.shutdown()
    newcomer = object()
    manager.register_publisher("p", newcomer)  # registered in the meantime
    node.shutdown()
    assert standins.events == [("shutdown", "Publisher", "p")] * 2
    assert "p" not in manager._publishers
    assert manager._reference_count == 0
    assert node.publishers == {"p": pub} and node.session is manager._session


def test_service_clients_work_after_shutdown(make_node):
    server = make_node("server")
    server.create_service("echo", lambda req: req)
    node = make_node("caller")
    client = node.create_service_client("echo")
    node.shutdown()
    assert node.service_clients == {"echo": client}
    assert client.wait_for_service(5.0)
    assert client.call("hi") == "hi"


# ---- spin_once, time and log helpers, context manager --------------------------------


def test_spin_once_sleeps_with_the_gil_released(make_node):
    node = make_node()
    node.spin_once()
    ticks, stop = [], threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    start = time.monotonic()
    node.spin_once(0.5)
    elapsed = time.monotonic() - start
    stop.set()
    counter.join(5)
    assert elapsed >= 0.49
    assert len(ticks) > 20  # the other thread ran meanwhile
    assert node._running is False and node._spin_thread is None


@pytest.mark.parametrize(
    "timeout, error", [(-1, ValueError), (math.nan, ValueError), ("1", TypeError), (None, TypeError)]
)
def test_spin_once_refuses_what_a_sleep_refuses(make_node, timeout, error):
    with pytest.raises(error):
        make_node().spin_once(timeout)


def test_time_helpers_read_the_wall_clock(make_node):
    node = make_node()
    # Each reading lies between two readings of the wall clock around it
    # (a monotonic clock would be years off); 1 us covers float rounding.
    before, seconds, ns, after = time.time(), node.get_time(), node.get_time_ns(), time.time()
    assert type(ns) is int and type(seconds) is float
    assert before - 1e-6 <= seconds <= ns / 1e9 + 1e-6 <= after + 2e-6


@pytest.mark.parametrize(
    "method, level",
    [("log_info", "INFO"), ("log_warning", "WARNING"), ("log_error", "ERROR"), ("log_debug", "DEBUG")],
)
def test_log_helpers(make_node, logs, method, level):
    node = make_node("cam")
    logs.clear()
    getattr(node, method)("ready")
    getattr(node, method)(42)
    assert [(r["level"].name, r["name"], r["message"]) for r in logs.records] == [
        (level, "tessmir.patterns.node", "[cam] ready"),
        (level, "tessmir.patterns.node", "[cam] 42"),
    ]


@pytest.mark.parametrize(
    "body_error, shutdown_error, expected",
    [
        (None, None, None),
        (ValueError("body"), None, ValueError),
        (ValueError("body"), RuntimeError("shutdown"), RuntimeError),
        (None, RuntimeError("shutdown"), RuntimeError),
    ],
)
def test_context_manager(make_node, body_error, shutdown_error, expected):
    node = make_node("ctx")
    with shutdown_wrapped(node, shutdown_error) as calls:
        with pytest.raises(expected) if expected else contextlib.nullcontext():
            with node as entered:
                assert entered is node
                if body_error:
                    raise body_error
    assert calls == [1]


# ---- spinning and shutdown that meet ---------------------------------------------


class Rendezvous:
    """Stands in a node's publisher dictionary: the first shutdown waits for
    the second, so that two node shutdowns go on to the other objects together."""

    def __init__(self):
        self.second = threading.Event()
        self.calls = 0

    def shutdown(self):
        self.calls += 1
        if self.calls == 1:
            self.second.wait(5)
        else:
            self.second.set()


def test_spin_ended_by_a_shutdown_from_another_thread_is_silent(make_node, logs):
    # The shutdown from this thread and the one that ends spin meet on every
    # object of the node.
    for i in range(5):
        node = make_node(f"meet{i}")
        meeting = node.publishers["meeting"] = Rendezvous()
        for k in range(20):
            node.create_subscriber(f"s{k}", None)
            node.create_service(f"v{k}", lambda req: req)
        worker, raised = spin_in_thread(node)
        node.shutdown()
        worker.join(5)
        assert not worker.is_alive() and raised == [] and meeting.second.is_set()
    assert logs.messages("WARNING") == [] and logs.messages("ERROR") == []


class HeldShutdown:
    """Stands in a node's publisher dictionary; its shutdown waits to be let go."""

    def __init__(self):
        self.entered, self.release = threading.Event(), threading.Event()

    def shutdown(self):
        self.entered.set()
        self.release.wait(5)


@pytest.mark.parametrize("lingering", [False, True], ids=["thread-ended", "thread-finishing"])
def test_spin_in_background_during_shutdown_does_not_revive_spinning(make_node, lingering):
    node = make_node("race", cls=LingeringNode if lingering else Node)
    node.left, node.release = threading.Event(), threading.Event()
    held = node.publishers["held"] = HeldShutdown()
    node.spin_in_background()
    old = node._spin_thread
    closing = threading.Thread(target=node.shutdown)
    closing.start()
    try:
        if lingering:  # shutdown waits for the old thread, which is still alive
            assert node.left.wait(5) and old.is_alive()
        else:
            assert held.entered.wait(5)
        node.spin_in_background()
        assert node._running is False and node._spin_thread is old
    finally:
        node.release.set()
        held.release.set()
    closing.join(5)
    assert not closing.is_alive()
    assert node._running is False
    assert until(lambda: spinners("race") == [])

    node.spin_in_background()  # after shutdown returned: spinning again
    assert node._running is True and node._spin_thread.is_alive()
