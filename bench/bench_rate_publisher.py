"""Pacing of RateLimitedPublisher against a Publisher paced by time.sleep.

At 100 Hz and 1 kHz, on a real Zenoh session on loopback (multicast scouting
off), prints the achieved rate and the median and p99 of each publication's
wake-up deviation from its deadline, for RateLimitedPublisher.publish
(blocking) and for a plain Publisher.publish called by a Python loop that
sleeps with time.sleep for the time left to the same kind of grid. Both
publishers encode with the same serializer, which notes the moment it is
called: the wake-up, before the put.

Each figure is the median of three rounds, the two loops alternating. Target
at 1 kHz: the rate-limited publisher's p99 deviation at least 10x tighter
than the time.sleep loop's.
"""

import statistics
import sys
import time

from loguru import logger

logger.remove()  # the bench measures, it does not log

from tessmir.api.publisher import Publisher, RateLimitedPublisher  # noqa: E402
from sessions import open_session  # noqa: E402
import command  # noqa: E402

SECONDS = 2.0  # per run, unless the command line says otherwise
ROUNDS = 3
PAYLOAD = b"x" * 64


class Stamp:
    """A serializer that notes when the publication woke up."""

    at = 0

    def __call__(self, message):
        self.at = time.perf_counter_ns()
        return PAYLOAD


def rate_limited_loop(session, rate, count):
    stamp = Stamp()
    pub = RateLimitedPublisher("bench/rate/limited", rate, session=session, serializer=stamp)
    pub.publish_raw(PAYLOAD)  # the first put on a fresh Zenoh publisher is slow
    pub.reset_rate_limiter()
    deviation = []
    for _ in range(count):
        deadline = pub._rate_limiter.next_time_ns
        pub.publish(0)
        deviation.append(abs(stamp.at - deadline))
    missed = pub.get_rate_stats()["missed_deadlines"]
    pub.shutdown()
    return deviation, missed


def sleep_loop(session, rate, count):
    stamp = Stamp()
    pub = Publisher("bench/rate/sleep", session=session, serializer=stamp)
    pub.publish_raw(PAYLOAD)  # the first put on a fresh Zenoh publisher is slow
    period = int(1e9 / rate)
    next_ns = time.perf_counter_ns() + period
    deviation, missed = [], 0
    for _ in range(count):
        left = next_ns - time.perf_counter_ns()
        if left > 0:
            time.sleep(left / 1e9)
        pub.publish(0)
        now = stamp.at
        deviation.append(abs(now - next_ns))
        if left > 0:
            next_ns += period
        else:  # late: the first grid point after now, as the limiter does
            missed += 1
            next_ns += ((now - next_ns) // period + 1) * period
    pub.shutdown()
    return deviation, missed


def measure(loop, session, rate):
    count = int(rate * SECONDS)
    start = time.perf_counter()
    deviation, missed = loop(session, rate, count)
    wall = time.perf_counter() - start
    deviation.sort()
    return {
        "rate": count / wall,
        "median_us": statistics.median(deviation) / 1e3,
        "p99_us": deviation[int(0.99 * (len(deviation) - 1))] / 1e3,
        "missed": missed,
    }


LOOPS = (("RateLimitedPublisher", rate_limited_loop), ("time.sleep + Publisher", sleep_loop))


def median_round(rounds):
    """The round with the median p99: one burst of load on a shared machine
    does not decide the figure."""
    return sorted(rounds, key=lambda r: r["p99_us"])[len(rounds) // 2]


def main():
    print(f"python {sys.version.split()[0]}, {SECONDS:.1f} s per run, median of {ROUNDS} "
          "alternating rounds")  # fmt: skip
    session = open_session()
    results = {}
    try:
        for rate in (100.0, 1000.0):
            print(f" {rate:.0f} Hz")
            rounds = {name: [] for name, _ in LOOPS}
            for _ in range(ROUNDS):
                for name, loop in LOOPS:
                    rounds[name].append(measure(loop, session, rate))
            for name, _ in LOOPS:
                r = results[rate, name] = median_round(rounds[name])
                print(f"  {name:<24} rate {r['rate']:9.2f} Hz  deviation median "
                      f"{r['median_us']:8.1f} us  p99 {r['p99_us']:8.1f} us  "
                      f"missed {r['missed']:5d}")  # fmt: skip
            ours = results[rate, "RateLimitedPublisher"]
            base = results[rate, "time.sleep + Publisher"]
            print(f"  ratio p99 time.sleep / RateLimitedPublisher = "
                  f"{base['p99_us'] / ours['p99_us']:.1f}x, median "
                  f"{base['median_us'] / ours['median_us']:.1f}x")  # fmt: skip
    finally:
        session.close()

    ours, base = results[1000.0, "RateLimitedPublisher"], results[1000.0, "time.sleep + Publisher"]
    ratio = base["p99_us"] / ours["p99_us"]
    print(f"\ntarget at 1 kHz: p99 deviation at least 10x tighter than time.sleep: {ratio:.1f}x "
          f"-> {'met' if ratio >= 10 else 'NOT met'}")  # fmt: skip


if __name__ == "__main__":
    parser = command.parser(__doc__, "about 12 times the seconds per run, 25 s by default")
    command.add_seconds_per_run(parser, SECONDS)
    SECONDS = parser.parse_args().seconds
    main()
