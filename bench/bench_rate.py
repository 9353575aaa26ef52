"""Pacing accuracy and cost of RateLimiter against a plain time.sleep loop.

For loops paced at 100 Hz and 1 kHz, prints the achieved rate, the median and
p99 of each wake-up's lateness against its deadline, and the CPU time the
pacing thread used (as a share of the wall time), for RateLimiter.sleep and for
a Python loop that sleeps with time.sleep for the time left to the same kind of
grid. Then the same while another Python thread is busy, with that thread's
progress, which shows it runs while the loop is paced; and, with --spinning N,
the same while N other processes spin on the processor (N = the number of
cores keeps every core busy).
"""

import contextlib
import os
import statistics
import subprocess
import sys
import threading
import time

from tessmir.utils import RateLimiter

import command

SECONDS = 2.0  # per run, unless the command line says otherwise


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


class Spinning:
    """N processes that each keep a core busy while the block runs. Each dies
    with this process (PR_SET_PDEATHSIG), so that none is left spinning when
    the bench is killed."""

    SPIN = "import ctypes, signal\nctypes.CDLL(None).prctl(1, signal.SIGKILL)\nwhile True: pass"

    def __init__(self, count):
        self.count = count

    def __enter__(self):
        self._spinners = [subprocess.Popen([sys.executable, "-c", self.SPIN]) for _ in range(self.count)]
        time.sleep(0.5)  # all of them spinning before the first loop starts
        return self

    def __exit__(self, *exc):
        for spinner in self._spinners:
            spinner.kill()
        for spinner in self._spinners:
            spinner.wait()  # killed: returns at once


def row(name, r, extra=""):
    print(
        f"  {name:<12} rate {r['rate']:9.2f} Hz  lateness median {r['median_us']:9.1f} us"
        f"  p99 {r['p99_us']:9.1f} us  cpu {r['cpu_pct']:5.1f} %  missed {r['missed']:5d}{extra}"
    )


def main(spinning):
    print(f"python {sys.version.split()[0]}, {SECONDS:.1f} s per run, "
          f"switch interval {sys.getswitchinterval() * 1e3:.1f} ms, {os.cpu_count()} cores")  # fmt: skip
    results = {}
    sections = [("idle", "idle"), ("busy", "with a busy Python thread")]
    if spinning:
        sections.append(("spinning", f"with {spinning} processes spinning"))
    for load, heading in sections:
        print("\n" + heading)
        with Spinning(spinning) if load == "spinning" else contextlib.nullcontext():
            for rate in (100.0, 1000.0):
                print(f" {rate:.0f} Hz")
                for name, loop in (("RateLimiter", limiter_loop), ("time.sleep", sleep_loop)):
                    if load == "busy":
                        with BusyThread() as other:
                            r = measure(loop, rate, SECONDS)
                        extra = f"  other thread {other.count / r['wall'] / 1e6:6.2f} M steps/s"
                    else:
                        r, extra = measure(loop, rate, SECONDS), ""
                    results[load, rate, name] = r
                    row(name, r, extra)
                ours, base = results[load, rate, "RateLimiter"], results[load, rate, "time.sleep"]
                print(f"  ratio        p99 time.sleep / RateLimiter = {base['p99_us'] / ours['p99_us']:.1f}x"
                      f", median {base['median_us'] / ours['median_us']:.1f}x"
                      f", cpu {ours['cpu_pct'] / max(base['cpu_pct'], 0.01):.1f}x")  # fmt: skip

    idle = results["idle", 1000.0, "RateLimiter"], results["idle", 1000.0, "time.sleep"]
    print("\ntargets at 1 kHz, idle:")
    print(f"  p99 lateness under 100 us: {idle[0]['p99_us']:.1f} us "
          f"-> {'met' if idle[0]['p99_us'] < 100 else 'NOT met'}")  # fmt: skip
    ratio = idle[1]["p99_us"] / idle[0]["p99_us"]
    print(f"  p99 at least 10x tighter than time.sleep: {ratio:.1f}x "
          f"-> {'met' if ratio >= 10 else 'NOT met'}")  # fmt: skip


if __name__ == "__main__":
    parser = command.parser(__doc__, "about 25 s with 2 s per run, and 10 s more with --spinning")
    command.add_seconds_per_run(parser, SECONDS)
    parser.add_argument("--spinning", type=int, default=0, metavar="N",
                        help="also measure while N other processes spin on the processor "
                             "(as many as cores keeps every core busy)")
    args = parser.parse_args()
    if args.spinning < 0:
        parser.error(f"--spinning takes a count of processes, not {args.spinning}")
    SECONDS = args.seconds
    main(args.spinning)
