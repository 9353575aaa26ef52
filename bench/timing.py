"""Timing shared by the benches."""

import time


def best_of(fn, repeat=7, min_time=0.3):
    """Seconds per call: the best of `repeat` timed batches."""
    n = 1
    while True:
        t = time.perf_counter()
        for _ in range(n):
            fn()
        if time.perf_counter() - t > min_time / repeat or n > 1_000_000:
            break
        n *= 2
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t) / n)
    return best
