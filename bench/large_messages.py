"""Which large messages reach another process, by congestion control and size.

This process publishes one byte string at a time; a second process (this file
run with --peer) subscribes and answers with what arrived. Both are peers on
127.0.0.1 with multicast scouting off. Each message carries its trial number,
so a late arrival is never taken for the next one. A message not answered
within WAIT seconds counts as lost.

Zenoh splits a message larger than a batch (64 KiB) into fragments and queues
them in its send queue of two batches per priority. Under "drop" congestion
control a fragment waits at most `wait_before_drop` (1 ms) for a free batch,
and the whole message at most `max_wait_before_drop_fragments` (50 ms by
default, transport/link/tx/queue/congestion_control/drop in Zenoh's
configuration); past that the rest is dropped, and the receiver never sees the
message. "block" waits for the queue instead, but only for a reliable
message: Zenoh drops a best-effort one (the library's default reliability)
this way whatever its congestion control. So the largest message that
arrives, unless it is reliable and "block", is about what the link moves in
50 ms.

    .venv/bin/python bench/large_messages.py                   # the default table
    .venv/bin/python bench/large_messages.py --sizes 40 42 44 46 48 --runs 10
    .venv/bin/python bench/large_messages.py --reliability reliable
    .venv/bin/python bench/large_messages.py --fragments-wait-us 1000000

Sizes are in MB (10**6 bytes). Run `uptime` alongside: the limit moves with
the machine's load.
"""

import json
import os
import sys
import threading
import time

import zenoh
from loguru import logger

logger.remove()  # the probe reports, it does not log

from tessmir.api.publisher import Publisher  # noqa: E402
from tessmir.api.subscriber import Subscriber  # noqa: E402
from sessions import end_peer, free_port, loopback, start_peer  # noqa: E402
import command  # noqa: E402

SIZES = [10, 20, 30, 40, 45, 50, 64, 100, 200]  # MB, the default table
WAIT = 5.0  # seconds: how long a message may take to be answered
SETTLE = 0.3  # seconds between trials, for the queues to empty
TOPIC = "bench/large/data"
ANSWER = "bench/large/answer"


def session_config(listen=None, connect=None, fragments_wait_us=None):
    cfg = loopback(listen, connect)
    if fragments_wait_us is not None:
        drop = {"max_wait_before_drop_fragments": fragments_wait_us}
        cfg["transport"] = {"link": {"tx": {"queue": {"congestion_control": {"drop": drop}}}}}
    return zenoh.Config.from_json5(json.dumps(cfg))


# ---- the receiving process ----------------------------------------------------------


def peer(port):
    session = zenoh.open(session_config(listen=port))
    answer = session.declare_publisher(ANSWER, reliability=zenoh.Reliability.RELIABLE,
                                       congestion_control=zenoh.CongestionControl.BLOCK)

    def arrived(message):
        answer.put(message[:8] + len(message).to_bytes(8, "little"))

    subscriber = Subscriber(TOPIC, callback=arrived, session=session, deserializer=None)
    print("ready", flush=True)
    sys.stdin.readline()  # until the publishing process is done (or gone)
    subscriber.shutdown()
    os._exit(0)


# ---- the publishing process ---------------------------------------------------------


class Answers:
    def __init__(self, session):
        self.lock = threading.Lock()
        self.seen = {}
        self.changed = threading.Condition(self.lock)
        self.sub = session.declare_subscriber(ANSWER, self.on_answer)

    def on_answer(self, sample):
        data = sample.payload.to_bytes()
        with self.lock:
            self.seen[int.from_bytes(data[:8], "little")] = int.from_bytes(data[8:16], "little")
            self.changed.notify_all()

    def wait_for(self, trial, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while trial not in self.seen:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.changed.wait(left)
            return self.seen[trial]


def probe(port, sizes, runs, congestion, reliability, fragments_wait_us):
    session = zenoh.open(session_config(connect=port, fragments_wait_us=fragments_wait_us))
    answers = Answers(session)
    publisher = Publisher(TOPIC, session=session,
                          qos={"reliability": reliability, "congestion_control": congestion})
    trial = 0
    for _ in range(100):  # until the peers' declarations have met
        trial += 1
        publisher.publish(trial.to_bytes(8, "little"))
        if answers.wait_for(trial, 0.1) is not None:
            break
    else:
        raise RuntimeError("the peer never answered")
    results = {}
    for size in sizes:
        payload = bytearray(int(size * 1_000_000))
        delivered = 0
        for _ in range(runs):
            trial += 1
            payload[:8] = trial.to_bytes(8, "little")
            publisher.publish(bytes(payload))
            if answers.wait_for(trial, WAIT) == len(payload):
                delivered += 1
            time.sleep(SETTLE)
        results[size] = delivered
    publisher.shutdown()
    session.close()
    return results


def main():
    parser = command.parser(__doc__, f"up to 5 min with the default table: each message lost costs {WAIT:g} s")
    parser.add_argument("--sizes", type=float, nargs="+", default=SIZES,
                        help=f"message sizes in MB (default: {' '.join(map(str, SIZES))})")
    parser.add_argument("--runs", type=int, default=5, help="messages sent of each size (default 5)")
    parser.add_argument("--congestion", nargs="+", default=["drop", "block"], choices=["drop", "block"],
                        help="the congestion controls to try, a column each (default: both)")
    parser.add_argument("--reliability", default="best_effort", choices=["best_effort", "reliable"],
                        help="the publisher's reliability (default best_effort)")
    parser.add_argument("--fragments-wait-us", type=int, default=None,
                        help="the publisher's max_wait_before_drop_fragments (Zenoh's default: 50000)")
    args = parser.parse_args()

    print(f"load average before: {os.getloadavg()[0]:.2f}; "
          f"reliability: {args.reliability}; "
          f"max_wait_before_drop_fragments: {args.fragments_wait_us or 'default'}")
    port = free_port()
    child = start_peer(__file__, port)
    try:
        table = {c: probe(port, args.sizes, args.runs, c, args.reliability, args.fragments_wait_us)
                 for c in args.congestion}
    finally:
        end_peer(child)
    print("size (MB)  " + "  ".join(f"{c:>8}" for c in args.congestion) + f"   (delivered of {args.runs})")
    for size in args.sizes:
        print(f"{size:>9g}  " + "  ".join(f"{table[c][size]:>8}" for c in args.congestion))
    print(f"load average after: {os.getloadavg()[0]:.2f}")
    os._exit(0)  # the sessions and their threads go with the process


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--peer":
        peer(int(sys.argv[2]))
    else:
        main()
