"""Large arrays through the automatic codec with glibc's heap kept warm, or not.

A round trip of a large array allocates two large buffers and frees them.
By default glibc serves such sizes with fresh mappings (or trims the top of
the heap after the free), so every round trip pays the page faults of
touching new memory again. The library changes no allocator setting; a
program can, through glibc's environment tunables. This bench runs the same
round trips in child processes without and with

    MALLOC_TRIM_THRESHOLD_=268435456 MALLOC_TOP_PAD_=67108864 MALLOC_MMAP_THRESHOLD_=33554432

in alternating rounds and prints the median times and their ratio (glibc
caps the mmap threshold at 32 MiB on 64-bit systems: larger arrays are still
mapped afresh).
"""

import os
import statistics
import subprocess
import sys
import command

ROUNDS = 5
WARM = {"MALLOC_TRIM_THRESHOLD_": "268435456", "MALLOC_TOP_PAD_": "67108864",
        "MALLOC_MMAP_THRESHOLD_": "33554432"}
SIZES = {"1 MiB": (512, 512), "25 MiB": (2560, 2560)}

CHILD = """
import sys, time, statistics
import numpy as np
from tessmir.serialization import serialize_auto, deserialize_auto
a = np.random.default_rng(0).random(tuple(int(n) for n in sys.argv[1:3]), dtype=np.float32)
times = []
for _ in range(30):
    t = time.perf_counter()
    deserialize_auto(serialize_auto(a))
    times.append(time.perf_counter() - t)
print(statistics.median(times[5:]))
"""


def child_time(shape, warm):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MALLOC_")}
    if warm:
        env.update(WARM)
    out = subprocess.run([sys.executable, "-c", CHILD, *map(str, shape)], env=env, capture_output=True,
                         text=True, timeout=120, check=True)
    return float(out.stdout.split()[-1])


def main():
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    print("serialize_auto + deserialize_auto of a float32 array, median ms (ratio: default / warm heap)")
    for label, shape in SIZES.items():
        default, warm = [], []
        for _ in range(ROUNDS):
            default.append(child_time(shape, False))
            warm.append(child_time(shape, True))
        d, w = statistics.median(default), statistics.median(warm)
        print(f"  {label:<7} default {d * 1e3:8.2f} ms   warm heap {w * 1e3:8.2f} ms   ratio {d / w:5.2f}x")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    command.parser(__doc__, "about 15 s (20 child processes)").parse_args()
    main()
