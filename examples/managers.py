"""Third level of use: managers hold dynamic collections of objects by name.

A communication manager adds publishers, subscribers, services and clients
by name at run time, publishes by topic, reads the latest message of a topic,
calls a service by name, and shuts everything down in one call. Everything
stays on 127.0.0.1 with multicast scouting off.
"""

import sys
import time

import tessmir
from tessmir import CommunicationManager, TopicConfig, ZenohConfig

LOOPBACK = ZenohConfig(
    extra_config={
        "mode": "peer",
        "listen": {"endpoints": ["tcp/127.0.0.1:0"]},
        "scouting": {"multicast": {"enabled": False}},
    }
)

SENSORS = ["sensors/lidar", "sensors/imu", "sensors/gps"]


def main() -> int:
    with CommunicationManager(LOOPBACK) as comm:
        comm.publishers.add_many(SENSORS)
        comm.subscribers.add_many([TopicConfig(topic, buffer_size=10) for topic in SENSORS])
        comm.add_service("sensors/count", lambda req: {"count": len(SENSORS)})

        deadline = time.monotonic() + 5.0
        while time.monotonic() < deadline and len(comm.subscribers.get_all_latest()) < 3:
            comm.publishers.publish_all({"status": "ok"})
            time.sleep(0.05)
        comm.publish("sensors/lidar", {"ranges": [1.0, 1.2, 0.9]})
        deadline = time.monotonic() + 5.0
        lidar = None
        while time.monotonic() < deadline:
            lidar = comm.get_latest("sensors/lidar")
            if isinstance(lidar, dict) and "ranges" in lidar:
                break
            time.sleep(0.01)

        reply = comm.call_service("sensors/count", timeout=2.0)
        for _ in range(20):  # the queryable takes a moment to be known
            if reply is not None:
                break
            time.sleep(0.1)
            reply = comm.call_service("sensors/count", timeout=2.0)

        print("latest:", comm.subscribers.get_all_latest())
        print("lidar:", lidar)
        print("service:", reply)
        print("topics:", comm.publishers.get_topics())

    tessmir.cleanup_session()
    ok = reply == {"count": 3} and lidar == {"ranges": [1.0, 1.2, 0.9]}
    print("ok" if ok else "something did not arrive")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
