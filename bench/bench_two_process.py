"""The message path across two processes: library ends against raw Zenoh ends.

This process publishes and measures; a second process (this file run with
--peer) receives and answers. Both open peer sessions on loopback with
multicast scouting off. Every figure is measured for the library and for raw
`zenoh` in alternating rounds (so that drift in the machine's load touches
both alike) and reported as the median over the rounds, with the ratio.

- Ping-pong round trip, p50 and p99: a message goes out, the peer sends it
  back, the time is taken when it arrives. 64 B byte strings (the library
  sends bytes unchanged and its subscribers take them undecoded), and a small
  dictionary: the library's default codec at both ends against
  json.dumps / json.loads in raw Zenoh callbacks. Target: p50 at most 1.15x
  raw.
- One-way streams, reliable + block: N messages published as fast as one
  thread can, until the peer reports the last one received. 64 B and
  64 KiB. Targets: 64 B at least 0.75 of raw, 64 KiB at least 0.9.

Run `uptime` alongside: the machine may be shared, and only the ratios of
one run mean something.
"""

import json
import os
import statistics
import sys
import threading
import time

import zenoh
from loguru import logger

logger.remove()  # the bench measures, it does not log

from tessmir.api.publisher import Publisher  # noqa: E402
from tessmir.api.subscriber import Subscriber  # noqa: E402
from sessions import end_peer, free_port, open_session, start_peer  # noqa: E402
import command  # noqa: E402

ROUNDS = 7
PINGS = 400  # per round
STREAM = {64: 100_000, 64 * 1024: 5_000}  # messages per round
WAIT = 20.0  # seconds: the bound of every wait
QOS = {"reliability": "reliable", "congestion_control": "block"}
RAW_QOS = dict(reliability=zenoh.Reliability.RELIABLE, congestion_control=zenoh.CongestionControl.BLOCK)
RECORD = {f"key{i}": (i * 1.5 if i % 2 else f"value{i}") for i in range(8)}


# ---- the peer process ---------------------------------------------------------------


def peer(port):
    session = open_session(connect=port)
    keep = []

    # echoes: library subscriber -> library publisher, raw callback -> raw put
    for kind, decode in (("bytes", None), ("dict", "auto")):
        back = Publisher(f"bench/2p/lib/{kind}/pong", session=session, qos=QOS)
        kwargs = {"deserializer": None} if decode is None else {}
        keep.append(back)
        keep.append(Subscriber(f"bench/2p/lib/{kind}/ping", callback=back.publish, session=session, **kwargs))

    raw_bytes = session.declare_publisher("bench/2p/raw/bytes/pong", **RAW_QOS)
    raw_dict = session.declare_publisher("bench/2p/raw/dict/pong", **RAW_QOS)
    keep.append(session.declare_subscriber(
        "bench/2p/raw/bytes/ping", lambda s: raw_bytes.put(s.payload.to_bytes())))
    keep.append(session.declare_subscriber(
        "bench/2p/raw/dict/ping",
        lambda s: raw_dict.put(json.dumps(json.loads(s.payload.to_bytes())).encode())))

    # streams: count, and report the count when told the round's size
    for end in ("lib", "raw"):
        counter = {"n": 0, "want": None}
        report = session.declare_publisher(f"bench/2p/{end}/stream/done", **RAW_QOS)
        lock = threading.Lock()

        def arrived(counter=counter, report=report, lock=lock):
            with lock:
                counter["n"] += 1
                if counter["want"] is not None and counter["n"] >= counter["want"]:
                    counter["want"] = None
                    report.put(b"done")

        def expect(sample, counter=counter, report=report, lock=lock):
            with lock:
                counter["n"], counter["want"] = 0, int(sample.payload.to_bytes())
            report.put(b"ready")

        if end == "lib":
            keep.append(Subscriber("bench/2p/lib/stream", callback=lambda m, a=arrived: a(),
                                   session=session, deserializer=None))
        else:
            keep.append(session.declare_subscriber("bench/2p/raw/stream", lambda s, a=arrived: (
                s.payload.to_bytes(), a())))
        keep.append(session.declare_subscriber(f"bench/2p/{end}/stream/expect", expect))
        keep.append(report)

    print("ready", flush=True)
    sys.stdin.readline()  # until the measuring process is done (or gone)
    os._exit(0)  # the figures are taken: no orderly teardown needed


# ---- the measuring process ---------------------------------------------------------


class Arrival(threading.Event):
    """The arrival of one answer, and its time."""

    at = 0

    def mark(self, *_):
        self.at = time.perf_counter_ns()
        self.set()


def ping_pong(send, arrival):
    arrival.clear()
    start = time.perf_counter_ns()
    send()
    if not arrival.wait(WAIT):
        raise RuntimeError("no answer from the peer")
    return (arrival.at - start) / 1000.0


def percentile(samples, q):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def report(name, lib, raw, unit, higher_is_better, target=None):
    ratio = lib / raw
    verdict = "library faster" if (ratio > 1) == higher_is_better else "library slower"
    goal = f"  target {target}" if target else ""
    print(f"{name:<40} library {lib:>12,.1f} {unit:<6} raw {raw:>12,.1f} {unit:<6} "
          f"ratio {ratio:5.3f} ({verdict} by {abs(ratio - 1) * 100:.1f}%){goal}")


def bench_ping_pong(session):
    lib_arrival, raw_arrival = Arrival(), Arrival()
    ends = []
    cases = []
    for kind in ("bytes", "dict"):
        lib_out = Publisher(f"bench/2p/lib/{kind}/ping", session=session, qos=QOS)
        kwargs = {"deserializer": None} if kind == "bytes" else {}
        ends.append(Subscriber(f"bench/2p/lib/{kind}/pong", callback=lib_arrival.mark, session=session,
                               **kwargs))
        raw_out = session.declare_publisher(f"bench/2p/raw/{kind}/ping", **RAW_QOS)
        if kind == "bytes":
            raw_in = session.declare_subscriber(f"bench/2p/raw/{kind}/pong",
                                                lambda s: raw_arrival.mark(s.payload.to_bytes()))
            message = b"x" * 64
            cases.append(("round trip 64 B", lambda p=lib_out: p.publish(message),
                          lambda p=raw_out: p.put(message)))
        else:
            raw_in = session.declare_subscriber(f"bench/2p/raw/{kind}/pong",
                                                lambda s: raw_arrival.mark(json.loads(s.payload.to_bytes())))
            cases.append(("round trip small dict", lambda p=lib_out: p.publish(RECORD),
                          lambda p=raw_out: p.put(json.dumps(RECORD).encode())))
        ends += [lib_out, raw_out, raw_in]

    for name, lib_send, raw_send in cases:
        for _ in range(50):  # until both paths answer
            ping_pong(raw_send, raw_arrival)
            ping_pong(lib_send, lib_arrival)
        p50 = {"lib": [], "raw": []}
        p99 = {"lib": [], "raw": []}
        for _ in range(ROUNDS):
            lib_samples, raw_samples = [], []
            for _ in range(PINGS):  # message by message, alternating
                raw_samples.append(ping_pong(raw_send, raw_arrival))
                lib_samples.append(ping_pong(lib_send, lib_arrival))
            for key, samples in (("lib", lib_samples), ("raw", raw_samples)):
                p50[key].append(statistics.median(samples))
                p99[key].append(percentile(samples, 0.99))
        report(f"{name} p50 (us)", statistics.median(p50["lib"]), statistics.median(p50["raw"]), "us",
               False, "<= 1.15")
        report(f"{name} p99 (us)", statistics.median(p99["lib"]), statistics.median(p99["raw"]), "us",
               False)
    return ends


class Done:
    """The peer's reports on a stream: "ready" and "done"."""

    def __init__(self, session, end):
        self.ready, self.done = threading.Event(), threading.Event()
        self.sub = session.declare_subscriber(f"bench/2p/{end}/stream/done", self.on_report)
        self.expect = session.declare_publisher(f"bench/2p/{end}/stream/expect", **RAW_QOS)

    def on_report(self, sample):
        (self.ready if sample.payload.to_bytes() == b"ready" else self.done).set()

    def arm(self, count):
        self.ready.clear()
        self.done.clear()
        self.expect.put(str(count).encode())
        if not self.ready.wait(WAIT):
            raise RuntimeError("the peer did not get ready")


def stream_rate(send, done, count):
    done.arm(count)
    start = time.perf_counter()
    for _ in range(count):
        send()
    if not done.done.wait(WAIT):
        raise RuntimeError("the peer did not receive the whole stream")
    return count / (time.perf_counter() - start)


def bench_streams(session):
    lib_pub = Publisher("bench/2p/lib/stream", session=session, qos=QOS)
    raw_pub = session.declare_publisher("bench/2p/raw/stream", **RAW_QOS)
    lib_done, raw_done = Done(session, "lib"), Done(session, "raw")
    for size, count in STREAM.items():
        message = b"x" * size
        stream_rate(lambda: raw_pub.put(message), raw_done, count // 10)  # warm up
        stream_rate(lambda: lib_pub.publish(message), lib_done, count // 10)
        rates = {"lib": [], "raw": []}
        for _ in range(ROUNDS):
            rates["raw"].append(stream_rate(lambda: raw_pub.put(message), raw_done, count))
            rates["lib"].append(stream_rate(lambda: lib_pub.publish(message), lib_done, count))
        target = "0.75" if size == 64 else "0.9"
        report(f"stream {size} B (msg/s)", statistics.median(rates["lib"]), statistics.median(rates["raw"]),
               "msg/s", True, f">= {target}")
    return [lib_pub, raw_pub, lib_done, raw_done]


def main():
    print(f"two processes on loopback; load: {os.getloadavg()[0]:.2f} (1 min)")
    port = free_port()
    session = open_session(listen=port)
    child = start_peer(__file__, port)
    try:
        time.sleep(1.0)  # the peers' declarations reach each other
        bench_ping_pong(session)
        bench_streams(session)
    finally:
        end_peer(child)
    print(f"load afterwards: {os.getloadavg()[0]:.2f} (1 min)")
    os._exit(0)  # the sessions and their threads go with the process


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--peer":
        peer(int(sys.argv[2]))
    else:
        command.parser(__doc__, "about 15 s").parse_args()
        try:
            main()
        except BaseException:
            import traceback

            traceback.print_exc()
            os._exit(1)
