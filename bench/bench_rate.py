"""Pacing accuracy and cost of RateLimiter against a plain time.sleep loop.

For loops paced at 100 Hz and 1 kHz, prints the achieved rate, the median and
p99 of each wake-up's lateness against its deadline, and the CPU time the
pacing thread used (as a share of the wall time), for RateLimiter.sleep and for
a Python loop that sleeps with time.sleep for the time left to the same kind of
grid. Then the same while another Python thread is busy, with that thread's
progress, which shows it runs while the loop is paced.

Run: .venv/bin/python bench/bench_rate.py [seconds per run, default 2]
"""

import statistics
import sys
import threading
import time

from tessmir.utils import RateLimiter

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0


def limiter_loop(rate, seconds):
    limiter = RateLimiter(rate)
    lateness = []
    count = int(rate * seconds)
    for _ in range(count):
        deadline = limiter.next_time_ns
        limiter.sleep()
        lateness.append(time.perf_counter_ns() - deadline)
    return lateness, limiter.missed_deadlines


def sleep_loop(rate, seconds):
    period = int(1e9 / rate)
    next_ns = time.perf_counter_ns() + period
    lateness, missed = [], 0
    for _ in range(int(rate * seconds)):
        left = next_ns - time.perf_counter_ns()
        if left > 0:
            time.sleep(left / 1e9)
        now = time.perf_counter_ns()
        lateness.append(now - next_ns)
        if left > 0:
            next_ns += period
        else:  # late: the first grid point after now, as the limiter does
            missed += 1
            next_ns += ((now - next_ns) // period + 1) * period
    return lateness, missed


def measure(loop, rate, seconds):
    wall0, cpu0 = time.perf_counter(), time.thread_time()
    lateness, missed = loop(rate, seconds)
    wall, cpu = time.perf_counter() - wall0, time.thread_time() - cpu0
    lateness.sort()
    return {
        "rate": len(lateness) / wall,
        "median_us": statistics.median(lateness) / 1e3,
        "p99_us": lateness[int(0.99 * (len(lateness) - 1))] / 1e3,
        "cpu_pct": 100 * cpu / wall,
        "missed": missed,
        "wall": wall,
    }


class BusyThread:
    """A Python thread that counts as fast as it can."""

    def __enter__(self):
        self.count, self._stop = 0, False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        while not self._stop:
            self.count += 1

    def __exit__(self, *exc):
        self._stop = True
        self._thread.join()


def row(name, r, extra=""):
    print(
        f"  {name:<12} rate {r['rate']:9.2f} Hz  lateness median {r['median_us']:9.1f} us"
        f"  p99 {r['p99_us']:9.1f} us  cpu {r['cpu_pct']:5.1f} %  missed {r['missed']:5d}{extra}"
    )


def main():
    print(f"python {sys.version.split()[0]}, {SECONDS:.1f} s per run, "
          f"switch interval {sys.getswitchinterval() * 1e3:.1f} ms")  # fmt: skip
    results = {}
    for busy in (False, True):
        print("\nwith a busy Python thread" if busy else "\nidle")
        for rate in (100.0, 1000.0):
            print(f" {rate:.0f} Hz")
            for name, loop in (("RateLimiter", limiter_loop), ("time.sleep", sleep_loop)):
                if busy:
                    with BusyThread() as other:
                        r = measure(loop, rate, SECONDS)
                    extra = f"  other thread {other.count / r['wall'] / 1e6:6.2f} M steps/s"
                else:
                    r, extra = measure(loop, rate, SECONDS), ""
                results[busy, rate, name] = r
                row(name, r, extra)
            ours, base = results[busy, rate, "RateLimiter"], results[busy, rate, "time.sleep"]
            print(f"  ratio        p99 time.sleep / RateLimiter = {base['p99_us'] / ours['p99_us']:.1f}x"
                  f", median {base['median_us'] / ours['median_us']:.1f}x"
                  f", cpu {ours['cpu_pct'] / max(base['cpu_pct'], 0.01):.1f}x")  # fmt: skip

    idle = results[False, 1000.0, "RateLimiter"], results[False, 1000.0, "time.sleep"]
    print("\ntargets at 1 kHz, idle:")
    print(f"  p99 lateness under 100 us: {idle[0]['p99_us']:.1f} us "
          f"-> {'met' if idle[0]['p99_us'] < 100 else 'NOT met'}")  # fmt: skip
    ratio = idle[1]["p99_us"] / idle[0]["p99_us"]
    print(f"  p99 at least 10x tighter than time.sleep: {ratio:.1f}x "
          f"-> {'met' if ratio >= 10 else 'NOT met'}")  # fmt: skip


if __name__ == "__main__":
    main()
