"""RateLimiter and AdaptiveRateLimiter: the grid of deadlines, the hybrid wait,
the permit-style calls and the statistics.

The grid logic is driven by a substituted clock (the module's `time`), with the
wait replaced by a jump of that clock, so that every deadline and interval is
exact. Real-time tests assert only what holds on a loaded machine: order,
counts and generous bounds.
"""

import bisect
import random
import signal
import statistics
import sys
import threading
import time
from decimal import Decimal

import numpy as np
import pytest

from tessmir.utils import AdaptiveRateLimiter, RateLimiter
from tessmir.utils import rate_limiter

from children import start_python, stop

MS = 1_000_000


class FakeTime:
    """Stands in for the module's `time`: a nanosecond counter moved by hand.

    The seconds counter stays real, so that the busy-wait guard still ends."""

    def __init__(self):
        self.now = 5_000_000_000_000
        self.sleeps = []

    def perf_counter_ns(self):
        return self.now

    def perf_counter(self):
        return time.perf_counter()

    def sleep(self, seconds):
        self.sleeps.append(seconds)


@pytest.fixture
def clock(monkeypatch):
    fake = FakeTime()
    monkeypatch.setattr(rate_limiter, "time", fake)
    return fake


def jump_waits(limiter, clock):
    """Replaces the limiter's wait by a jump of the clock; returns the waits."""
    waits = []

    def wait(sleep_ns):
        waits.append(sleep_ns)
        clock.now += sleep_ns

    limiter._high_precision_sleep = wait
    return waits


def reference_rate(buffer):
    """The achieved rate computed as described: NumPy quartiles, inclusive band,
    NumPy mean, statistics.median when the band is empty."""
    if len(buffer) < 3:
        return 0.0
    durations = np.array(buffer, dtype=float)
    q1, q3 = np.quantile(durations, 0.25), np.quantile(durations, 0.75)
    trimmed = durations[(durations >= q1) & (durations <= q3)]
    if len(trimmed):
        avg = float(np.mean(trimmed))
    else:
        avg = float(statistics.median(durations))
    return 0.0 if avg <= 0 else 1.0 / avg


# ---- construction ---------------------------------------------------------


def test_fields_in_constructor_order(clock):
    limiter = RateLimiter(10.0)
    assert list(vars(limiter)) == [
        "target_rate_hz", "period_sec", "period_ns", "window_size", "adaptive",
        "last_time_ns", "next_time_ns", "start_time_ns", "duration_buffer",
        "missed_deadlines", "iterations", "_last_sleep_end_ns", "_avg_processing_ns",
        "_processing_samples", "_lock",
    ]  # fmt: skip
    assert limiter.target_rate_hz == 10.0
    assert limiter.period_sec == 0.1
    assert limiter.period_ns == 100_000_000
    assert limiter.window_size == 50
    assert limiter.adaptive is False
    assert limiter.last_time_ns == limiter.start_time_ns == clock.now
    assert limiter.next_time_ns == clock.now + 100_000_000
    assert limiter.duration_buffer == []
    assert (limiter.missed_deadlines, limiter.iterations) == (0, 0)
    assert limiter._last_sleep_end_ns is None
    assert limiter._avg_processing_ns == 0
    assert limiter._processing_samples == 0
    assert not limiter._lock.locked()


# Any real number float() reads is a rate, and its period is reckoned from
# that float: a NumPy float32 in double precision, not in its own.
@pytest.mark.parametrize(
    "rate, period_ns, period_sec",
    [(10.0, 100_000_000, 0.1), (3, 333_333_333, 1 / 3), (30, 33_333_333, 1 / 30), (1e9, 1, 1e-9),
     (Decimal("30"), 33_333_333, 1 / 30), (np.float32(30), 33_333_333, 1 / 30)],
    ids=repr,
)
def test_period_is_truncated_to_whole_nanoseconds(rate, period_ns, period_sec):
    limiter = RateLimiter(rate)
    assert limiter.period_ns == period_ns
    assert limiter.period_sec == period_sec
    assert limiter.target_rate_hz is rate  # kept as given, an int stays an int


def test_a_period_set_to_zero_by_hand_fails_instead_of_hanging(clock):
    limiter = RateLimiter(10.0)
    limiter.period_ns = 0
    clock.now = limiter.next_time_ns + 1
    with pytest.raises(ValueError, match="period_ns must be positive"):
        limiter.sleep()
    assert not limiter._lock.locked()


@pytest.mark.parametrize("window, kept", [(0, 1), (-5, 1), (1, 1), (7, 7)])
def test_window_size_is_at_least_one(window, kept):
    assert RateLimiter(5, window_size=window).window_size == kept


def test_arguments_by_keyword():
    limiter = RateLimiter(rate_hz=5, window_size=3, adaptive=True)
    assert (limiter.target_rate_hz, limiter.window_size, limiter.adaptive) == (5, 3, True)


@pytest.mark.parametrize(
    "rate, text",
    [
        (0, "Rate must be positive, got 0"),
        (-2.5, "Rate must be positive, got -2.5"),
        (float("-inf"), "Rate must be positive, got -inf"),
    ],
)
def test_non_positive_rate_is_refused(rate, text):
    with pytest.raises(ValueError) as info:
        RateLimiter(rate)
    assert str(info.value) == text


# Rates whose period is no whole nanosecond (it would never move the grid),
# NaN, and rates so low that the period overflows 64 bits.
@pytest.mark.parametrize(
    "rate, shown",
    [
        (float("inf"), "inf"),
        (float("nan"), "nan"),
        (1000000001.0, "1000000001.0"),
        (5e9, "5000000000.0"),
        (1e-10, "1e-10"),
        (1e9 / 2**63, "1.0842021724855044e-10"),
    ],
)
@pytest.mark.parametrize("cls", [RateLimiter, AdaptiveRateLimiter])
def test_rate_outside_the_accepted_range_is_refused(cls, rate, shown):
    with pytest.raises(ValueError) as info:
        cls(rate)
    text = str(info.value)
    assert text.endswith("got " + shown)
    assert "1e9 Hz" in text and "1.0842021724855044e-10 Hz" in text


def test_lowest_rates_keep_exact_grid_arithmetic(clock):
    # The period fits 64 bits but a clock reading plus the period does not.
    limiter = RateLimiter(1.0842021724855046e-10)
    assert 2**62 < limiter.period_ns < 2**63
    assert limiter.next_time_ns == clock.now + limiter.period_ns  # beyond 2**63
    assert limiter.try_acquire() is True
    assert limiter.try_acquire() is False
    clock.now += 7
    waits = jump_waits(limiter, clock)
    limiter.sleep()
    assert waits == [limiter.period_ns - 7]
    assert limiter.next_time_ns == clock.now + limiter.period_ns


def test_adaptive_limiter():
    limiter = AdaptiveRateLimiter(20.0)
    assert isinstance(limiter, RateLimiter)
    assert type(limiter).__mro__[1] is RateLimiter
    assert limiter.adaptive is True
    assert limiter.window_size == 50
    assert AdaptiveRateLimiter(20.0, window_size=4).window_size == 4
    assert AdaptiveRateLimiter(rate_hz=20.0, window_size=4).adaptive is True


# ---- the grid -------------------------------------------------------------


def test_worked_example_at_10_hz(clock):
    limiter = RateLimiter(10.0)
    t0 = clock.now
    waits = jump_waits(limiter, clock)
    rows = []
    for call_ms in (0.5, 130, 450, 460):
        clock.now = t0 + int(call_ms * MS)
        limiter.sleep()
        rows.append(((clock.now - t0) / MS, (limiter.next_time_ns - t0) / MS, limiter.missed_deadlines))
    assert waits == [int(99.5 * MS), 70 * MS, 40 * MS]
    assert rows == [(100, 200, 0), (200, 300, 0), (450, 500, 1), (500, 600, 1)]
    assert limiter.duration_buffer == [0.1, 0.25, 0.05]
    assert limiter.iterations == 4
    assert limiter.last_time_ns == t0 + 500 * MS


@pytest.mark.parametrize(
    "late_ns, next_after",
    [
        (0, 1),  # the deadline reached exactly counts as missed
        (1, 1),
        (int(3.5 * 100 * MS), 4),  # one count however many periods were lost
        (3 * 100 * MS, 4),
    ],
)
def test_missed_deadline_moves_to_first_grid_point_after_now(clock, late_ns, next_after):
    limiter = RateLimiter(10.0)
    deadline = limiter.next_time_ns
    waits = jump_waits(limiter, clock)
    clock.now = deadline + late_ns
    limiter.sleep()
    assert waits == []
    assert limiter.missed_deadlines == 1
    assert limiter.next_time_ns == deadline + next_after * 100 * MS
    assert limiter.iterations == 1
    limiter.sleep()  # the next call waits for that grid point
    assert waits == [(next_after * 100 * MS) - late_ns]
    assert clock.now == deadline + next_after * 100 * MS


@pytest.mark.parametrize("window, kept", [(3, 3), (0, 1)])
def test_buffer_keeps_the_newest_window(clock, window, kept):
    limiter = RateLimiter(10.0, window_size=window)
    jump_waits(limiter, clock)
    rng = random.Random(3)
    returns = []
    for _ in range(11):  # some calls on time, some late
        clock.now += rng.choice([0, 30, 150, 420]) * MS
        limiter.sleep()
        returns.append(clock.now)
    intervals = [(b - a) / 1e9 for a, b in zip(returns, returns[1:])]
    assert len(set(intervals)) > 1
    assert limiter.duration_buffer == intervals[-kept:]
    assert limiter.get_actual_rate() == reference_rate(intervals[-kept:])


def test_each_concurrent_sleep_claims_its_own_deadline(clock):
    limiter = RateLimiter(100.0)
    first = limiter.next_time_ns
    claimed = []
    limiter._high_precision_sleep = lambda ns: claimed.append(clock.now + ns)
    for _ in range(3):  # three callers that all start before any wait ends
        limiter.sleep()
    assert claimed == [first, first + 10 * MS, first + 20 * MS]


# ---- adaptive mode ----------------------------------------------------------


def test_adaptive_learning_sequence(clock):
    limiter = AdaptiveRateLimiter(10.0)
    jump_waits(limiter, clock)
    limiter.sleep()  # no end of a sleep recorded yet: no sample
    assert limiter._processing_samples == 0 and limiter._avg_processing_ns == 0
    assert "avg_processing_ms" not in limiter.get_stats()
    assert limiter._last_sleep_end_ns == clock.now

    clock.now += 20 * MS
    limiter.sleep()  # the first sample replaces the average
    assert limiter._processing_samples == 1
    assert limiter._avg_processing_ns == 20 * MS
    assert limiter.get_stats()["avg_processing_ms"] == 20.0

    clock.now += 10 * MS
    limiter.done()  # mixed in with weight 0.2, not counted
    assert limiter._processing_samples == 1
    assert limiter._avg_processing_ns == pytest.approx(0.2 * 10 * MS + 0.8 * 20 * MS)
    avg = limiter._avg_processing_ns

    clock.now += 30 * MS  # 40 ms since the end of the last sleep
    limiter.sleep()
    assert limiter._processing_samples == 2
    assert limiter._avg_processing_ns == pytest.approx(0.15 * 40 * MS + 0.85 * avg)


def test_done_and_release_change_nothing_without_a_sleep_end(clock):
    adaptive = AdaptiveRateLimiter(10.0)
    adaptive.done()
    adaptive.release()
    assert adaptive._avg_processing_ns == 0
    standard = RateLimiter(10.0)
    jump_waits(standard, clock)
    standard.sleep()
    clock.now += 5 * MS
    assert standard.done() is None and standard.release() is None
    assert standard._last_sleep_end_ns is None and standard._avg_processing_ns == 0


def test_release_is_done(clock):
    limiter = AdaptiveRateLimiter(10.0)
    jump_waits(limiter, clock)
    limiter.sleep()
    clock.now += 8 * MS
    assert limiter.release() is None
    assert limiter._avg_processing_ns == 8 * MS  # no sample counted yet: it replaces


@pytest.mark.parametrize(
    "left_ms, avg_ms, waited_ms",
    [
        (90, 20, 81),  # shortened to one period less 95 % of the learned time
        (70, 20, 70),  # already shorter than that: the full wait
        (90, 0, 90),  # nothing learned: no shortening
        (90, 100 / 0.95 + 1e-6, 90),  # the shortened wait would not be positive
    ],
)
def test_adaptive_shortening_keeps_the_grid(clock, left_ms, avg_ms, waited_ms):
    limiter = AdaptiveRateLimiter(10.0)
    waits = jump_waits(limiter, clock)
    limiter._avg_processing_ns = avg_ms * MS
    deadline = limiter.next_time_ns
    clock.now = deadline - left_ms * MS
    limiter.sleep()
    assert waits == [waited_ms * MS]
    assert limiter.next_time_ns == deadline + 100 * MS


def test_shortening_only_in_adaptive_mode(clock):
    limiter = RateLimiter(10.0)
    waits = jump_waits(limiter, clock)
    limiter._avg_processing_ns = 20 * MS
    clock.now = limiter.next_time_ns - 90 * MS
    limiter.sleep()
    assert waits == [90 * MS]


def test_update_processing_average_directly():
    limiter = RateLimiter(10.0)
    limiter._update_processing_average(1000)
    assert limiter._avg_processing_ns == 1000  # replaces while nothing is counted
    limiter._update_processing_average(processing_time_ns=3000, alpha=0.5)
    assert limiter._avg_processing_ns == 3000
    limiter._processing_samples = 1
    limiter._update_processing_average(1000)
    assert limiter._avg_processing_ns == 0.15 * 1000 + (1 - 0.15) * 3000
    assert limiter._processing_samples == 1


# ---- the hybrid wait ----------------------------------------------------------


@pytest.mark.parametrize(
    "sleep_ns, thread_sleeps",
    [(2_000_000, []), (2_000_001, [0.001500001]), (12_500_000, [0.012])],
)
def test_thread_sleep_only_above_2_ms(clock, sleep_ns, thread_sleeps):
    limiter = RateLimiter(10.0)
    readings = []

    def perf_counter_ns():  # the target is reached at the second reading
        readings.append(clock.now)
        return clock.now + (sleep_ns if len(readings) > 1 else 0)

    clock.perf_counter_ns = perf_counter_ns
    limiter._high_precision_sleep(sleep_ns)
    assert clock.sleeps == thread_sleeps
    assert len(readings) == 2  # ended by its target, not by the guard


@pytest.mark.parametrize("sleep_ns", [0, -5])
def test_no_wait_for_non_positive_durations(clock, sleep_ns):
    limiter = RateLimiter(10.0)
    clock.perf_counter_ns = lambda: pytest.fail("no clock reading expected")
    limiter._high_precision_sleep(sleep_ns)


@pytest.mark.parametrize("sleep_ns", [1_000_000, 3_000_000])
def test_spin_guard_ends_a_wait_on_a_stuck_clock(clock, sleep_ns):
    limiter = RateLimiter(10.0)  # the nanosecond reading never advances
    start = time.perf_counter()
    limiter._high_precision_sleep(sleep_ns)
    elapsed = time.perf_counter() - start
    assert 0.09 < elapsed < 5
    assert len(clock.sleeps) == (1 if sleep_ns > 2_000_000 else 0)


# ---- permit-style calls ---------------------------------------------------------


def test_non_blocking_acquire_re_anchors_the_grid(clock):
    limiter = RateLimiter(10.0)
    clock.now += 3 * MS
    assert limiter.acquire(blocking=False) is True  # first call: before the first deadline
    assert limiter.next_time_ns == clock.now + 100 * MS
    assert limiter.last_time_ns == clock.now
    assert limiter.try_acquire() is False
    clock.now += 100 * MS - 1
    assert limiter.try_acquire() is False
    clock.now += 1  # reaching the deadline exactly grants
    assert limiter.try_acquire() is True
    assert limiter.iterations == 2
    assert limiter.duration_buffer == []  # never filled from empty by acquire
    assert limiter.missed_deadlines == 0
    assert limiter.get_actual_rate() == 0.0
    assert limiter.get_average_rate() == pytest.approx(2 / 0.103)


def test_acquire_after_sleep_records_the_mean_period_and_re_anchors(clock):
    limiter = AdaptiveRateLimiter(10.0)
    jump_waits(limiter, clock)
    limiter.sleep()
    limiter.sleep()  # one interval in the buffer
    start = limiter.start_time_ns
    clock.now += 250 * MS
    assert limiter.acquire(False) is True
    assert limiter.duration_buffer[-1] == (clock.now - start) / 1e9 / 3
    assert limiter._last_sleep_end_ns == clock.now
    assert limiter.missed_deadlines == 0 and limiter._processing_samples == 1
    anchor = clock.now
    clock.now += 10 * MS
    waits = jump_waits(limiter, clock)
    limiter.sleep()
    assert clock.now == anchor + 100 * MS  # not the old grid point
    assert waits == [90 * MS]


def test_blocking_acquire_is_a_sleep_and_ignores_timeout(clock):
    limiter = RateLimiter(10.0)
    waits = jump_waits(limiter, clock)
    assert limiter.acquire(True, 0.001) is True
    assert limiter.acquire(timeout=0.001) is True
    assert waits == [100 * MS, 100 * MS]
    assert limiter.iterations == 2


# ---- statistics -----------------------------------------------------------------


def test_fresh_stats(clock):
    stats = RateLimiter(10.0).get_stats()
    assert list(stats.items()) == [
        ("actual_rate", 0.0), ("average_rate", 0.0), ("target_rate", 10.0),
        ("missed_deadlines", 0), ("iterations", 0), ("adaptive", False),
    ]  # fmt: skip
    assert list(AdaptiveRateLimiter(4).get_stats()) == list(stats)
    assert RateLimiter(4).get_stats()["target_rate"] == 4


@pytest.mark.parametrize(
    "buffer, rate",
    [
        ([0.10, 0.10, 0.11, 0.09, 0.30], 1 / ((0.10 + 0.10 + 0.11) / 3)),
        ([0.1, 0.2, 0.3, 0.4], 4.0),
        ([0.1, 0.1], 0.0),  # fewer than three intervals
        ([0.0, 0.0, 0.0], 0.0),  # a mean that is not positive
    ],
)
def test_actual_rate_examples(buffer, rate):
    limiter = RateLimiter(10.0)
    limiter.duration_buffer.extend(buffer)
    assert limiter.get_actual_rate() == pytest.approx(rate, abs=0)
    assert limiter.get_actual_rate() == reference_rate(buffer)


def test_actual_rate_matches_numpy_bit_for_bit():
    rng = random.Random(7)
    for n in (3, 4, 5, 8, 9, 16, 17, 50, 128, 129, 300, 1000):
        for _ in range(30):
            buffer = [rng.choice([0.1, 0.1000001, 0.0999999, 0.3]) if rng.random() < 0.5
                      else rng.uniform(0.001, 0.2) for _ in range(n)]  # fmt: skip
            limiter = RateLimiter(10.0, window_size=n)
            limiter.duration_buffer.extend(buffer)
            assert limiter.get_actual_rate() == reference_rate(buffer)


def test_median_fallback_is_the_module_median(monkeypatch):
    # NaN quartiles leave the band empty: the median of all intervals is used.
    seen = []
    monkeypatch.setattr(rate_limiter, "median", lambda data: seen.append(list(data)) or 0.5)
    limiter = RateLimiter(10.0)
    limiter.duration_buffer.extend([0.1, float("nan"), 0.3])
    assert limiter.get_actual_rate() == 2.0
    assert len(seen) == 1 and seen[0][0] == 0.1 and seen[0][2] == 0.3


def test_average_rate(clock):
    limiter = RateLimiter(10.0)
    jump_waits(limiter, clock)
    limiter.sleep()
    assert limiter.get_average_rate() == 0.0  # one iteration
    for _ in range(4):
        limiter.sleep()
    assert limiter.get_average_rate() == 5 / 0.5
    clock.now += 500 * MS  # a pause lowers it
    assert limiter.get_average_rate() == 5 / 1.0


def test_stats_in_a_paced_loop(clock):
    limiter = RateLimiter(10.0)
    jump_waits(limiter, clock)
    for _ in range(3):
        limiter.sleep()
    assert len(limiter.duration_buffer) == 2 and limiter.get_actual_rate() == 0.0
    limiter.sleep()
    stats = limiter.get_stats()
    assert stats["actual_rate"] == pytest.approx(10.0)
    assert stats["average_rate"] == pytest.approx(10.0)
    assert stats["iterations"] == 4 and stats["missed_deadlines"] == 0


def test_reset_starts_a_new_run(clock):
    limiter = AdaptiveRateLimiter(7, window_size=4)
    jump_waits(limiter, clock)
    for _ in range(3):
        limiter.sleep()
        clock.now += 200 * MS  # late every time
    buffer = limiter.duration_buffer
    assert limiter.missed_deadlines and limiter._processing_samples
    clock.now += 1234
    limiter.reset()
    assert limiter.duration_buffer is buffer and buffer == []
    assert (limiter.iterations, limiter.missed_deadlines) == (0, 0)
    assert limiter._last_sleep_end_ns is None
    assert (limiter._avg_processing_ns, limiter._processing_samples) == (0, 0)
    assert limiter.start_time_ns == limiter.last_time_ns == clock.now
    assert limiter.next_time_ns == clock.now + limiter.period_ns
    assert (limiter.target_rate_hz, limiter.window_size, limiter.adaptive) == (7, 4, True)
    assert "avg_processing_ms" not in limiter.get_stats()


def test_reset_while_another_thread_waits():
    limiter = RateLimiter(5.0)  # 200 ms period
    done = threading.Event()
    worker = threading.Thread(target=lambda: (limiter.sleep(), done.set()))
    worker.start()
    time.sleep(0.05)
    limiter.reset()
    assert done.wait(10)
    worker.join(10)
    assert limiter.iterations == 1  # counted as the first iteration of the new run
    assert limiter.duration_buffer == []


# ---- real time ------------------------------------------------------------------


def test_real_sleeps_never_return_before_their_deadline():
    limiter = RateLimiter(50.0)  # 20 ms: thread sleep plus spin
    start = limiter.start_time_ns
    deadlines, returns = [], []
    for _ in range(5):
        deadlines.append(limiter.next_time_ns)
        limiter.sleep()
        returns.append(time.perf_counter_ns())
    assert returns[0] >= start + 20 * MS
    assert returns[0] - start < 2_000 * MS
    for deadline, returned in zip(deadlines, returns):
        assert returned >= deadline
    assert limiter.iterations == 5
    assert 0 < limiter.get_average_rate() <= 50.0


def test_fast_rate_spins_to_each_deadline():
    limiter = RateLimiter(2000.0)  # 0.5 ms waits: spin only
    for _ in range(20):
        deadline = limiter.next_time_ns
        limiter.sleep()
        assert time.perf_counter_ns() >= deadline
    assert limiter.iterations == 20


def _progress_during(action, repeat):
    """How many steps another Python thread makes inside the calls of `action`.

    The switch interval is raised for the measurement, so the interpreter never
    takes the GIL from the calling thread by force: the other thread can make a
    step inside a call only if the call itself lets go of the GIL."""
    stamps = []
    stop = threading.Event()

    def other():
        while not stop.is_set():
            stamps.append(time.perf_counter_ns())
            time.sleep(1e-5)  # hands the GIL back as soon as the caller wants it

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(10)
    thread = threading.Thread(target=other, daemon=True)
    thread.start()
    try:
        windows = []
        for _ in range(repeat):
            begin = time.perf_counter_ns()
            action()
            windows.append((begin, time.perf_counter_ns()))
    finally:
        stop.set()
        thread.join(10)
        sys.setswitchinterval(old_interval)
    return sum(bisect.bisect_left(stamps, end) - bisect.bisect_right(stamps, begin)
               for begin, end in windows)  # fmt: skip


def test_another_python_thread_runs_while_a_loop_is_paced():
    limiter = RateLimiter(20.0)  # 50 ms waits: mostly thread sleep
    assert _progress_during(limiter.sleep, repeat=3) > 3


def test_another_python_thread_runs_during_the_spin():
    # Waits up to 2 ms are spun from start to end.
    limiter = RateLimiter(10.0)
    assert _progress_during(lambda: limiter._high_precision_sleep(1_900_000), repeat=50) > 0


INTERRUPTED = """
    import sys, time
    from tessmir.utils import RateLimiter
    limiter = RateLimiter({rate})
    first_deadline = limiter.next_time_ns
    print("ready", flush=True)
    start = time.perf_counter()
    try:
        while True:
            limiter.sleep()
    except KeyboardInterrupt:
        print("interrupted", round(time.perf_counter() - start, 3),
              limiter.next_time_ns > first_deadline, not limiter._lock.locked(), flush=True)
"""


@pytest.mark.parametrize("rate", [1 / 60, 1000.0])  # a long thread sleep; a spinning loop
def test_ctrl_c_ends_a_paced_loop_promptly(rate):
    child = start_python(INTERRUPTED.format(rate=rate), ctrl_c=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        stop(child)
    words = out.split()
    assert words[0] == "interrupted", err
    assert float(words[1]) < 10  # not the 60 s deadline
    assert words[2:] == ["True", "True"]
