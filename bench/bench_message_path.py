"""The library's own work on every message, in one process, against baselines run alongside.

- Automatic codec: serialize_auto + deserialize_auto of an int, a float, a
  short text and 1 KiB of bytes, against the same codec written in plain
  Python with its imports made once (the kinds, the detection, the type byte
  and the basic codecs as struct / str / bytes calls). Target: at least 6x.
  A 10-key dictionary is shown too (its cost is the json module's).
- Sample handler: Subscriber._on_sample on a real Zenoh sample (no decoding,
  no callback) minus what reading the sample's bytes costs by itself
  (sample.payload.to_bytes()): the library's work per received sample before
  the user's callback. Target: at most 250 ns. The same with the default
  codec decoding an integer is shown too.
- Publish: Publisher.publish of a byte string against a raw Zenoh publisher's
  put, 64 B and 64 KiB, a second session in this process receiving into a
  ring channel. Targets: 0.75 and 0.95 of raw.

Every figure alternates library and baseline over several rounds and takes
the median; the load average is printed before and after, since the machine
may be shared.
"""

import os
import statistics
import threading
import timeit

import zenoh
from loguru import logger

logger.remove()  # the bench measures, it does not log

from tessmir.api.publisher import Publisher  # noqa: E402
from tessmir.api.subscriber import Subscriber  # noqa: E402
from tessmir.serialization import deserialize_auto, serialize_auto  # noqa: E402

from timing import best_of  # noqa: E402
from plain_codec import py_deserialize_auto, py_serialize_auto  # noqa: E402
from sessions import free_port, open_session, wait_until  # noqa: E402
import command  # noqa: E402

ROUNDS = 7


def timed(statement, names, number=100_000):
    """Seconds per run of `statement` (a call, timed without a wrapper around it), best of 5."""
    timer = timeit.Timer(statement, globals=names)
    return min(timer.repeat(repeat=5, number=number)) / number


def alternate(ours, base, rounds=ROUNDS, measure=None):
    """Median seconds per call of `ours` and of `base`, measured in alternating rounds.
    Each is a function, or a (statement, names) pair for `timed`."""
    measure = measure or (lambda fn: timed(*fn) if isinstance(fn, tuple) else best_of(fn, repeat=5, min_time=0.2))
    a, b = [], []
    for _ in range(rounds):
        b.append(measure(base))
        a.append(measure(ours))
    return statistics.median(a), statistics.median(b)


def bench_auto_codec():
    print("serialize_auto + deserialize_auto (baseline: plain Python, imports made once)")
    values = {
        "int": 123456789,
        "float": 3.14159,
        "short text": "robot/status ok",
        "1 KiB bytes": bytes(range(256)) * 4,
        "10-key dict": {f"key{i}": i * 1.5 for i in range(10)},
    }
    for label, value in values.items():
        assert serialize_auto(value) == py_serialize_auto(value)
        assert deserialize_auto(serialize_auto(value)) == py_deserialize_auto(py_serialize_auto(value))
        names = {"d": deserialize_auto, "s": serialize_auto, "pd": py_deserialize_auto,
                 "ps": py_serialize_auto, "v": value}
        ours, base = alternate(("d(s(v))", names), ("pd(ps(v))", names))
        target = "" if label == "10-key dict" else "   target >= 6x"
        print(f"  {label:<14} tessmir {ours * 1e9:8.0f} ns   plain Python {base * 1e9:8.0f} ns   "
              f"ratio {base / ours:5.2f}x{target}")


# ---- sessions ------------------------------------------------------------------------


# ---- the sample handler ---------------------------------------------------------------


def captured_sample(session, key, payload):
    """A real Zenoh sample carrying `payload`, as a subscriber callback gets it."""
    got, arrived = [], threading.Event()
    sub = session.declare_subscriber(key, lambda sample: (got.append(sample), arrived.set()))
    session.put(key, payload)
    if not arrived.wait(5.0):
        raise RuntimeError("sample not delivered")
    sub.undeclare()
    return got[0]


def bench_handler(session):
    print("Subscriber._on_sample: library work per sample before the callback "
          "(_on_sample minus sample.payload.to_bytes())")
    for label, payload, kwargs in (
        ("64 B, deserializer None", b"x" * 64, {"deserializer": None}),
        ("int, default codec", serialize_auto(7), {}),
    ):
        sample = captured_sample(session, "bench/handler/capture", payload)
        sub = Subscriber("bench/handler/" + label.split(",")[0], session=session, **kwargs)
        names = {"handler": sub._on_sample, "sample": sample}
        ours, base = alternate(("handler(sample)", names), ("sample.payload.to_bytes()", names))
        target = "   target <= 250 ns"
        print(f"  {label:<24} _on_sample {ours * 1e9:6.0f} ns   to_bytes {base * 1e9:6.0f} ns   "
              f"library work {(ours - base) * 1e9:5.0f} ns{target}")
        sub.shutdown()


# ---- publish ---------------------------------------------------------------------------


def bench_publish(sender, receiver):
    print("Publisher.publish against a raw put (a ring channel receiving in this process)")
    subs = [receiver.declare_subscriber(f"bench/path/{end}", zenoh.handlers.RingChannel(16))
            for end in ("lib", "raw")]
    lib = Publisher("bench/path/lib", session=sender, serializer=None)
    raw = sender.declare_publisher("bench/path/raw")
    wait_until(lambda: lib.zenoh_publisher.matching_status and raw.matching_status)
    for size, count, target in ((64, 100_000, 0.75), (64 * 1024, 5_000, 0.95)):
        message = b"x" * size
        names = {"publish": lib.publish, "put": raw.put, "message": message}
        ours, base = alternate(("publish(message)", names), ("put(message)", names), rounds=ROUNDS + 2,
                               measure=lambda case: timed(*case, number=count))
        print(f"  {size:>6} B   publish {ours * 1e9:7.0f} ns   put {base * 1e9:7.0f} ns   "
              f"rate ratio {base / ours:5.3f}   target >= {target}")
    lib.shutdown()
    raw.undeclare()
    for sub in subs:
        sub.undeclare()


def main():
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    bench_auto_codec()
    port = free_port()
    receiver = open_session(listen=port)
    sender = open_session(connect=port)
    bench_handler(receiver)
    bench_publish(sender, receiver)
    print(f"load average after: {os.getloadavg()[0]:.2f}")
    os._exit(0)  # the sessions and their threads go with the process


if __name__ == "__main__":
    command.parser(__doc__, "about 1.5 min").parse_args()
    main()
