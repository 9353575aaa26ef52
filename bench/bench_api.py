"""The communication objects against raw Zenoh doing the same work.

Two peer sessions on loopback in this process (multicast scouting off): one
publishes and calls, the other subscribes and serves. Each figure is measured
for the library and for raw `zenoh` in alternating rounds, and printed with
the ratio library / raw:

- messages per second of Publisher.publish against a raw publisher's put,
  with 64-byte and 64 KB byte strings (best of the rounds), the receiving
  session draining into a ring channel or into a Python callback;
- publish-to-callback latency (median, p99) against a raw subscriber callback;
- service round trip (median, p99) against a raw queryable and get.

On byte strings the library should stay within 10% of raw Zenoh.
"""

import statistics
import threading
import time

import zenoh
from loguru import logger

logger.remove()  # the bench measures, it does not log

from tessmir.api.publisher import Publisher  # noqa: E402
from tessmir.api.service import Service, ServiceClient  # noqa: E402
from tessmir.api.subscriber import Subscriber  # noqa: E402
from sessions import free_port, open_session, wait_until  # noqa: E402
import command  # noqa: E402

ROUNDS = 5


def throughput(put, count):
    start = time.perf_counter()
    for _ in range(count):
        put()
    return count / (time.perf_counter() - start)


def percentile(samples, q):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def report(name, lib, raw, unit, higher_is_better):
    ratio = lib / raw
    verdict = "library faster" if (ratio > 1) == higher_is_better else "library slower"
    print(f"{name:<48} library {lib:>12,.1f} {unit:<6} raw {raw:>12,.1f} {unit:<6} "
          f"ratio {ratio:5.3f} ({verdict} by {abs(ratio - 1) * 100:.1f}%)")


def bench_publish(sender, receiver, python_receiver):
    """Publishing throughput. The receiving session either keeps the samples
    in a ring channel (no Python involved: the publishing path alone) or
    counts them in a Python callback (which competes for the GIL)."""
    if python_receiver:
        def handler():
            return lambda sample: None
        label = "Python callback receiver"
    else:
        def handler():
            return zenoh.handlers.RingChannel(16)
        label = "ring channel receiver"

    subs = [receiver.declare_subscriber("bench/pub/lib", handler()),
            receiver.declare_subscriber("bench/pub/raw", handler())]
    lib = Publisher("bench/pub/lib", session=sender, serializer=None)
    raw = sender.declare_publisher("bench/pub/raw")
    wait_until(lambda: lib.zenoh_publisher.matching_status and raw.matching_status)

    for size, count in ((64, 100_000), (64 * 1024, 5_000)):
        payload = b"x" * size
        best = {"lib": 0.0, "raw": 0.0}
        for _ in range(ROUNDS):
            best["raw"] = max(best["raw"], throughput(lambda: raw.put(payload), count))
            best["lib"] = max(best["lib"], throughput(lambda: lib.publish(payload), count))
        report(f"publish {size} B, {label}", best["lib"], best["raw"], "msg/s", True)

    lib.shutdown()
    raw.undeclare()
    for s in subs:
        s.undeclare()


def ping(send, arrived):
    """Sends one message and returns the time to its callback in us."""
    arrived.clear()
    start = time.perf_counter_ns()
    send()
    if not arrived.wait(2.0):
        raise RuntimeError("message lost")
    return (arrived.at - start) / 1000.0


class Arrival(threading.Event):
    at = 0

    def mark(self, _message):
        self.at = time.perf_counter_ns()
        self.set()


def bench_latency(sender, receiver):
    lib_arrival, raw_arrival = Arrival(), Arrival()
    lib_sub = Subscriber("bench/lat/lib", callback=lib_arrival.mark, session=receiver, deserializer=None)
    raw_sub = receiver.declare_subscriber("bench/lat/raw", lambda s: raw_arrival.mark(s.payload.to_bytes()))
    # reliable and blocking on both sides: the ping waits for every sample
    qos = {"reliability": "reliable", "congestion_control": "block"}
    lib = Publisher("bench/lat/lib", session=sender, serializer=None, qos=qos)
    raw = sender.declare_publisher("bench/lat/raw", reliability=zenoh.Reliability.RELIABLE,
                                   congestion_control=zenoh.CongestionControl.BLOCK)
    wait_until(lambda: lib.zenoh_publisher.matching_status and raw.matching_status)
    time.sleep(0.5)  # lets the throughput runs drain

    # library and raw alternate message by message, so that drift in the
    # machine's load affects both alike
    payload = b"x" * 64
    lib_samples, raw_samples = [], []
    for _ in range(ROUNDS * 1000):
        raw_samples.append(ping(lambda: raw.put(payload), raw_arrival))
        lib_samples.append(ping(lambda: lib.publish(payload), lib_arrival))
    report("publish-to-callback median (us)", statistics.median(lib_samples),
           statistics.median(raw_samples), "us", False)
    report("publish-to-callback p99 (us)", percentile(lib_samples, 0.99),
           percentile(raw_samples, 0.99), "us", False)

    lib.shutdown()
    raw.undeclare()
    lib_sub.shutdown()
    raw_sub.undeclare()


def round_trip(call):
    start = time.perf_counter_ns()
    if call() is None:
        raise RuntimeError("no reply")
    return (time.perf_counter_ns() - start) / 1000.0


def bench_service(sender, receiver):
    service = Service("bench/srv/lib", lambda request: request, session=receiver,
                      request_deserializer=None, response_serializer=None)
    client = ServiceClient("bench/srv/lib", session=sender, request_serializer=None,
                           response_deserializer=None)

    def on_query(query):
        query.reply("bench/srv/raw", query.payload.to_bytes())

    queryable = receiver.declare_queryable("bench/srv/raw", on_query)

    def raw_call():
        for reply in sender.get("bench/srv/raw", payload=b"x" * 64, timeout=5.0):
            return reply.ok.payload.to_bytes()
        return None

    if not client.wait_for_service(5.0):
        raise RuntimeError("service not reachable")
    wait_until(lambda: raw_call() is not None)

    payload = b"x" * 64
    lib_samples, raw_samples = [], []
    for _ in range(ROUNDS * 500):
        raw_samples.append(round_trip(raw_call))
        lib_samples.append(round_trip(lambda: client.call(payload)))
    report("service round trip median (us)", statistics.median(lib_samples),
           statistics.median(raw_samples), "us", False)
    report("service round trip p99 (us)", percentile(lib_samples, 0.99),
           percentile(raw_samples, 0.99), "us", False)

    service.shutdown()
    queryable.undeclare()


def main():
    port = free_port()
    receiver = open_session(listen=port)
    sender = open_session(connect=port)
    try:
        bench_publish(sender, receiver, python_receiver=False)
        bench_publish(sender, receiver, python_receiver=True)
        bench_latency(sender, receiver)
        bench_service(sender, receiver)
    finally:
        sender.close()
        receiver.close()


if __name__ == "__main__":
    command.parser(__doc__, "about 10 s").parse_args()
    main()
