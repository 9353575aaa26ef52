"""First level of use: the communication objects and the one-call functions.

A publisher and a subscriber on one topic, a service and a client, then the
same exchanges through the one-call functions. Everything stays on this
machine: the shared session is a Zenoh peer listening on 127.0.0.1 only, with
multicast scouting turned off.
"""

import sys
import threading

import tessmir
from tessmir import Publisher, Service, ServiceClient, Subscriber, ZenohConfig

LOOPBACK = ZenohConfig(
    extra_config={
        "mode": "peer",
        "listen": {"endpoints": ["tcp/127.0.0.1:0"]},
        "scouting": {"multicast": {"enabled": False}},
    }
)


def main() -> int:
    tessmir.get_session(LOOPBACK)  # the first user of the shared session decides its configuration

    arrived = threading.Event()
    with Subscriber("robot/status", callback=lambda msg: arrived.set()) as sub, Publisher(
        "robot/status", qos={"reliability": "reliable"}
    ) as pub:
        for _ in range(50):  # a new subscription takes a moment to be known
            pub.publish({"battery": 0.87})
            if arrived.wait(0.1):
                break
        print("subscriber got:", sub.get_latest())
        print("publisher stats:", pub.get_stats()["publish_count"] > 0)

    # A handler is probed with None by wait_for_service.
    with Service("robot/add", lambda req: req and {"sum": req["a"] + req["b"]}):
        client = ServiceClient("robot/add", timeout=2.0)
        client.wait_for_service(timeout=5.0)
        reply = client.call({"a": 2, "b": 3})
        print("client got:", reply)

        # The one-call form: each call makes, uses and drops its own object.
        one_call = tessmir.call_service("robot/add", {"a": 40, "b": 2}, timeout=2.0)
        print("call_service got:", one_call)

    tessmir.cleanup_session()
    ok = sub.get_latest() == {"battery": 0.87} and reply == {"sum": 5} and one_call == {"sum": 42}
    print("ok" if ok else "something did not arrive")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
