"""PeriodicExecutor: the worker's life cycle, failures, statistics and restarts."""

import signal
import threading
import time
import types
from decimal import Decimal

import pytest

from children import start_python, stop
from tessmir.utils import PeriodicExecutor, RateLimiter
from tessmir.utils import rate_limiter

MODULE = "tessmir.utils.rate_limiter"


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        time.sleep(0.005)


def lines(logs):
    return [(r["level"].name, r["message"]) for r in logs.records if r["name"] == MODULE]


def finish(executor):
    """Stops an executor and waits for its worker, so no test leaves one behind."""
    executor.stop()
    if executor._thread is not None:
        executor._thread.join(10)
        assert not executor._thread.is_alive()


def due_now(executor):
    """Moves the limiter's first deadline to its construction time."""
    executor._limiter.next_time_ns -= executor._limiter.period_ns


def test_construction_sets_fields_and_starts_nothing(logs):
    func = lambda: None  # noqa: E731
    executor = PeriodicExecutor(func, 10.0, adaptive=True)
    assert list(vars(executor)) == ["func", "rate_hz", "_limiter", "_thread", "_running", "_exception"]
    assert executor.func is func and executor.rate_hz == 10.0
    limiter = executor._limiter
    assert type(limiter) is RateLimiter
    assert (limiter.target_rate_hz, limiter.adaptive, limiter.window_size) == (10.0, True, 50)
    assert executor._thread is None and executor._running is False and executor._exception is None
    assert executor.is_running() is False
    assert lines(logs) == []


@pytest.mark.parametrize("rate, text", [(0, "0"), (-1.5, "-1.5")])
def test_rate_not_above_zero_is_refused(rate, text):
    with pytest.raises(ValueError, match="^Rate must be positive, got " + text + "$"):
        PeriodicExecutor(lambda: None, rate)


@pytest.mark.parametrize("rate, shown", [(200.0, "200.0"), (200, "200"), (Decimal("200"), "200")])
def test_start_twice_runs_one_daemon_worker(logs, rate, shown):
    callers = []
    executor = PeriodicExecutor(lambda: callers.append(threading.current_thread()), rate)
    executor.start()
    worker = executor._thread
    executor.start()
    assert executor._thread is worker and executor.is_running() is True
    wait_until(lambda: len(callers) >= 3)
    finish(executor)
    assert set(callers) == {worker}
    assert worker.daemon is True
    assert worker.name.startswith("Thread-")  # the thread facility's default name
    assert executor.is_running() is False
    assert lines(logs) == [
        ("INFO", f"Started periodic executor at {shown} Hz"),
        ("INFO", "Stopped periodic executor"),
    ]


def test_stop_does_nothing_unless_running(logs):
    executor = PeriodicExecutor(lambda: None, 50.0)
    executor.stop()
    assert lines(logs) == []
    executor.start()
    executor.stop()
    executor.stop()
    assert lines(logs)[1:] == [("INFO", "Stopped periodic executor")]
    executor._thread.join(10)


def test_no_call_after_a_stop_during_the_wait():
    calls = []
    executor = PeriodicExecutor(lambda: calls.append(1), 5.0)  # 200 ms waits
    executor.start()
    executor.stop(timeout=10)
    assert calls == [] and not executor._thread.is_alive()


@pytest.mark.parametrize(
    "func, kind, text",
    [
        (lambda: (_ for _ in ()).throw(ValueError("boom")), ValueError, "boom"),
        (lambda: (_ for _ in ()).throw(RuntimeError()), RuntimeError, ""),
        (42, TypeError, "'int' object is not callable"),  # set by hand after construction
    ],
)
def test_failure_is_logged_stored_and_ends_the_worker(logs, func, kind, text):
    executor = PeriodicExecutor(lambda: None, 100.0)
    executor.func = func
    executor.start()
    wait_until(lambda: not executor.is_running())
    executor._thread.join(10)
    assert not executor._thread.is_alive()
    # The worker may fail before start() has logged its line: both lines, in
    # either order.
    assert sorted(lines(logs)) == [
        ("ERROR", "Error in periodic executor: " + text),
        ("INFO", "Started periodic executor at 100.0 Hz"),
    ]
    assert type(executor._exception) is kind
    stats = executor.get_stats()
    assert stats["running"] is False
    assert stats["exception"] == text  # an empty text stays a text, not None
    logs.clear()
    executor.stop()
    assert lines(logs) == []


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def test_a_failure_whose_text_fails_is_logged_with_a_stand_in(logs):
    def fail():
        raise Unprintable()

    executor = PeriodicExecutor(fail, 100.0)
    executor.start()
    wait_until(lambda: not executor.is_running())
    executor._thread.join(10)
    assert ("ERROR", "Error in periodic executor: <exception str() failed>") in lines(logs)
    assert type(executor._exception) is Unprintable


def test_stats_extend_the_limiter_stats():
    executor = PeriodicExecutor(lambda: time.sleep(0.001), 200.0, adaptive=True)
    fresh = executor.get_stats()
    assert list(fresh) == [
        "actual_rate", "average_rate", "target_rate", "missed_deadlines", "iterations",
        "adaptive", "running", "exception",
    ]  # fmt: skip
    assert (fresh["running"], fresh["exception"], fresh["adaptive"]) == (False, None, True)
    executor.start()
    wait_until(lambda: executor._limiter.iterations >= 4)
    stats = executor.get_stats()
    finish(executor)
    assert list(stats)[-3:] == ["avg_processing_ms", "running", "exception"]
    assert stats["running"] is True and stats["exception"] is None
    assert stats["avg_processing_ms"] >= 1.0
    assert stats["iterations"] >= 4


def test_first_call_waits_for_the_first_deadline():
    called = []
    executor = PeriodicExecutor(lambda: called.append(time.perf_counter_ns()), 10.0)
    executor.start()
    wait_until(lambda: called)
    finish(executor)
    assert called[0] >= executor._limiter.start_time_ns + 100_000_000
    assert executor._limiter.missed_deadlines == 0


def test_late_start_calls_at_once_and_counts_one_miss():
    called = []
    executor = PeriodicExecutor(lambda: called.append(time.perf_counter_ns()), 20.0)
    time.sleep(0.12)  # more than two periods
    started = time.perf_counter_ns()
    executor.start()
    wait_until(lambda: called)
    finish(executor)
    assert called[0] < executor._limiter.next_time_ns  # before the next grid point
    assert called[0] >= started
    assert executor._limiter.missed_deadlines >= 1


def test_stop_times_out_on_a_long_call(logs):
    calls, ended = [], threading.Event()

    def long_call():
        calls.append(1)
        time.sleep(0.5)
        ended.set()

    executor = PeriodicExecutor(long_call, 50.0, adaptive=True)
    due_now(executor)
    executor.start()
    wait_until(lambda: calls)
    executor.stop(timeout=0.05)
    assert not ended.is_set()  # stop returned while the call was still running
    assert lines(logs)[1:] == [
        ("WARNING", "Periodic executor thread did not stop gracefully"),
        ("INFO", "Stopped periodic executor"),
    ]
    executor._thread.join(10)
    assert not executor._thread.is_alive()
    assert calls == [1]
    assert executor._limiter._avg_processing_ns >= 0.5e9  # done followed the call


def test_stop_times_out_while_the_worker_waits(logs):
    calls = []
    executor = PeriodicExecutor(lambda: calls.append(1), 2.0)  # 500 ms period
    due_now(executor)
    executor.start()
    wait_until(lambda: calls)
    executor.stop(timeout=0.05)
    assert [level for level, _ in lines(logs)[1:]] == ["WARNING", "INFO"]
    executor._thread.join(10)
    assert not executor._thread.is_alive()
    assert calls == [1]  # the worker ended at its deadline without a call


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
@pytest.mark.parametrize("leaving", [SystemExit(3), KeyboardInterrupt()], ids=repr)
def test_a_worker_ended_by_an_exit_request_no_longer_counts_as_running(logs, leaving):
    calls = []

    def leave_once():
        calls.append(1)
        if len(calls) == 1:
            raise leaving

    executor = PeriodicExecutor(leave_once, 100.0)
    executor.start()
    worker = executor._thread
    worker.join(10)
    assert not worker.is_alive()
    assert executor.is_running() is False
    assert executor.get_stats()["running"] is False and executor._exception is None
    executor.start()  # a new worker, which keeps calling
    assert executor._thread is not worker and executor.is_running() is True
    wait_until(lambda: len(calls) >= 3)
    executor.stop()
    assert not executor._thread.is_alive() and executor.is_running() is False
    assert lines(logs) == [  # the exit request itself is no failure of the executor's
        ("INFO", "Started periodic executor at 100.0 Hz"),
        ("INFO", "Started periodic executor at 100.0 Hz"),
        ("INFO", "Stopped periodic executor"),
    ]


def test_stop_from_inside_the_function_fails_as_a_join_of_itself(logs):
    executor = PeriodicExecutor(lambda: executor.stop(), 100.0)
    executor.start()
    executor._thread.join(10)
    assert not executor._thread.is_alive()
    assert sorted(lines(logs)) == [  # the worker may fail before start() logs
        ("ERROR", "Error in periodic executor: cannot join current thread"),
        ("INFO", "Started periodic executor at 100.0 Hz"),
    ]
    assert isinstance(executor._exception, RuntimeError)
    assert executor.is_running() is False


def test_restart_after_a_failure_keeps_the_old_failure_and_the_counts():
    calls = []

    def fails_once():
        calls.append(1)
        if len(calls) == 1:
            raise ValueError("first call")

    executor = PeriodicExecutor(fails_once, 200.0)
    executor.start()
    wait_until(lambda: not executor.is_running())
    executor._thread.join(10)
    first_iterations = executor._limiter.iterations
    executor.start()
    wait_until(lambda: len(calls) >= 3)
    stats = executor.get_stats()
    finish(executor)
    assert stats["running"] is True and stats["exception"] == "first call"
    assert stats["iterations"] >= first_iterations + 2


def test_failure_to_start_the_worker_propagates(monkeypatch):
    def no_thread(**kwargs):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(rate_limiter, "threading", types.SimpleNamespace(Thread=no_thread))
    executor = PeriodicExecutor(lambda: None, 10.0)
    with pytest.raises(RuntimeError, match="can't start new thread"):
        executor.start()
    assert executor.is_running() is False


# ---- restarting while the worker of a timed-out stop lives on ----------------


def test_restart_during_a_long_call_never_overlaps_calls(logs):
    lock = threading.Lock()
    active, overlap, callers = [0], [0], []

    def call():
        with lock:
            active[0] += 1
            overlap[0] = max(overlap[0], active[0])
            callers.append(threading.current_thread())
        time.sleep(0.3)
        with lock:
            active[0] -= 1

    executor = PeriodicExecutor(call, 50.0)
    due_now(executor)
    executor.start()
    wait_until(lambda: callers)
    old = executor._thread
    executor.stop(timeout=0.01)  # times out: the worker is inside the call
    executor.start()
    new = executor._thread
    wait_until(lambda: callers.count(new) >= 2)
    finish(executor)
    old.join(10)
    assert not old.is_alive()
    assert overlap[0] == 1
    assert callers.count(old) == 1


def test_restart_during_a_long_wait_lets_only_the_new_worker_call():
    callers = []
    executor = PeriodicExecutor(lambda: callers.append(threading.current_thread()), 4.0)
    due_now(executor)
    executor.start()
    wait_until(lambda: callers)
    old = executor._thread
    executor.stop(timeout=0.01)  # times out: the worker waits 250 ms for its deadline
    executor.start()
    new = executor._thread
    wait_until(lambda: callers.count(new) >= 1)
    old.join(10)
    finish(executor)
    assert not old.is_alive()
    assert callers.count(old) == 1
    assert executor.get_stats()["exception"] is None


class CallRecord:
    """A function that takes `seconds` per call and records who called it, and
    the most calls ever running at once."""

    def __init__(self, seconds):
        self.seconds, self.lock = seconds, threading.Lock()
        self.active = self.most = 0
        self.callers = []
        self.during_first = lambda: None  # what the first call does inside itself

    def __call__(self):
        with self.lock:
            self.active += 1
            self.most = max(self.most, self.active)
            self.callers.append(threading.current_thread())
            first = len(self.callers) == 1
        if first:
            self.during_first()
        time.sleep(self.seconds if first else 0.01)
        with self.lock:
            self.active -= 1


def test_a_function_that_restarts_its_executor_holds_the_new_worker_until_it_returns():
    record = CallRecord(0.3)
    executor = PeriodicExecutor(record, 50.0)

    def restart():
        with pytest.raises(RuntimeError, match="cannot join current thread"):
            executor.stop()
        executor.start()

    record.during_first = restart
    due_now(executor)
    executor.start()
    wait_until(lambda: len(record.callers) >= 3)
    first = record.callers[0]
    finish(executor)
    first.join(10)
    assert not first.is_alive()
    assert record.most == 1
    assert record.callers.count(first) == 1
    assert set(record.callers[1:]) == {executor._thread}


def test_a_stop_from_inside_the_function_of_a_restarted_worker_ends_at_once():
    # The function restarts its executor, then stops it again: that stop
    # joins the new worker, which waits for this very call to end. The new
    # worker gives its wait up once it no longer runs.
    took, workers = [], []
    executor = None

    def restart_then_stop():
        if took:
            return
        with pytest.raises(RuntimeError, match="cannot join current thread"):
            executor.stop()
        executor.start()
        workers.extend([threading.current_thread(), executor._thread])
        start = time.monotonic()
        executor.stop(timeout=5.0)
        took.append(time.monotonic() - start)

    executor = PeriodicExecutor(restart_then_stop, 50.0)
    executor.start()
    wait_until(lambda: took)
    for worker in workers:
        worker.join(10)
    assert took[0] < 1.0  # not the stop's time-out
    assert not executor.is_running() and not any(w.is_alive() for w in workers)


class ThreadThatCannotStart(threading.Thread):
    def start(self):
        raise RuntimeError("can't start new thread")


@pytest.mark.parametrize("between", ["timed-out stop", "failed start"])
def test_a_restart_waits_for_every_earlier_worker_still_in_a_call(monkeypatch, logs, between):
    record = CallRecord(0.5)
    executor = PeriodicExecutor(record, 50.0)
    due_now(executor)
    executor.start()
    wait_until(lambda: record.callers)
    first = executor._thread
    executor.stop(timeout=0.01)  # times out: the first worker is inside the call
    if between == "timed-out stop":
        executor.start()
        # The second worker ends at once, or waits for the first and then
        # ends: either way without a call.
        executor.stop(timeout=0.01)
    else:
        monkeypatch.setattr(rate_limiter, "threading", types.SimpleNamespace(
            Thread=ThreadThatCannotStart, current_thread=threading.current_thread))
        with pytest.raises(RuntimeError, match="can't start new thread"):
            executor.start()
        monkeypatch.undo()
    executor.start()
    last = executor._thread
    wait_until(lambda: record.callers.count(last) >= 2)
    finish(executor)
    first.join(10)
    assert not first.is_alive()
    assert record.most == 1
    assert record.callers[0] is first and set(record.callers[1:]) == {last}
    assert [level for level, _ in lines(logs)].count("ERROR") == 0


WAITING_AT_CTRL_C = """
    import threading, time
    from tessmir.utils import PeriodicExecutor
    called = threading.Event()

    def long_call():
        called.set()
        time.sleep(60)

    executor = PeriodicExecutor(long_call, 50.0)
    executor._limiter.next_time_ns -= executor._limiter.period_ns
    executor.start()
    called.wait(10)
    executor.stop(timeout=0.01)
    executor.start()  # its worker waits for the first one's call to end
    print("ready", flush=True)
    time.sleep(60)
"""


def test_ctrl_c_ends_the_program_while_a_restarted_worker_waits():
    child = start_python(WAITING_AT_CTRL_C, ctrl_c=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        started = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
        elapsed = time.monotonic() - started
    finally:
        stop(child)
    assert "KeyboardInterrupt" in err
    assert child.returncode == -signal.SIGINT, err
    assert elapsed < 10  # not the 60 s of the call or of the main thread's sleep
