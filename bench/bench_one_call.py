"""The price of the one-call form: tessmir.publish against a kept Publisher.

Two peer sessions on loopback (multicast scouting off): the library's shared
session publishes, a second session subscribes to both topics. Prints the time
per publication of `tessmir.publish(topic, message)` (which declares,
registers, puts, unregisters and undeclares a publisher every time) and of
`Publisher.publish` on one long-lived publisher, with the ratio.

Run: .venv/bin/python bench/bench_one_call.py
"""

import json
import time

import zenoh
from loguru import logger

logger.remove()  # the bench measures, it does not log

import tessmir  # noqa: E402
from timing import best_of  # noqa: E402
from sessions import free_port, loopback  # noqa: E402
import command  # noqa: E402


def wait_for(received, send, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not received():
        if time.monotonic() > deadline:
            raise RuntimeError("peers did not match in time")
        send()
        time.sleep(0.01)


def main():
    port = free_port()
    tessmir.get_session(tessmir.ZenohConfig(extra_config=loopback(listen=port)))
    receiver = zenoh.open(zenoh.Config.from_json5(json.dumps(loopback(connect=port))))
    counts = {"kept": 0, "call": 0}

    def counter(key):
        def on_sample(sample):
            counts[key] += 1
        return on_sample

    subs = [receiver.declare_subscriber("bench/one/kept", counter("kept")),
            receiver.declare_subscriber("bench/one/call", counter("call"))]  # fmt: skip
    kept = tessmir.Publisher("bench/one/kept")
    message = {"battery": 0.87, "pose": [1.0, 2.0, 0.5]}
    try:
        wait_for(lambda: counts["kept"], lambda: kept.publish(message))
        wait_for(lambda: counts["call"], lambda: tessmir.publish("bench/one/call", message))

        kept_s = best_of(lambda: kept.publish(message))
        call_s = best_of(lambda: tessmir.publish("bench/one/call", message), repeat=5)
        print(f"{'Publisher.publish (kept publisher)':<40} {kept_s * 1e6:10.1f} us/msg")
        print(f"{'tessmir.publish (one call)':<40} {call_s * 1e6:10.1f} us/msg")
        print(f"ratio one call / kept = {call_s / kept_s:.1f}x "
              "(reported: the one-call form declares and removes a publisher each time)")  # fmt: skip
    finally:
        kept.shutdown()
        for s in subs:
            s.undeclare()
        receiver.close()
        tessmir.cleanup_session()


if __name__ == "__main__":
    command.parser(__doc__, "a few seconds").parse_args()
    main()
