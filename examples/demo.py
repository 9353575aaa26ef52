"""tessmir in one process: publish, subscribe, serve and call, at three levels.

Publishes a dictionary, an array and a camera image, receives them with a
subscriber callback, serves a service and calls it, then prints what arrived
and every object's statistics. Then a node does the same under its namespace,
and a communication manager holds a set of topics and a service by name.

The demo stays on this machine: the shared session is a Zenoh peer that
listens on 127.0.0.1 only, with multicast scouting turned off, so it needs
no router and no network. Everything goes through the automatic codec: the
dictionary travels as JSON, the array as an array payload and the camera
image (unsigned 8-bit, height x width x 3) as a JPEG.
"""

import sys
import threading
import time
from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import NDArray

import tessmir
from tessmir import (
    CommunicationManager,
    Node,
    Publisher,
    Service,
    ServiceClient,
    Subscriber,
    ZenohConfig,
)

LOOPBACK = ZenohConfig(
    extra_config={
        "mode": "peer",
        "listen": {"endpoints": ["tcp/127.0.0.1:0"]},
        "scouting": {"multicast": {"enabled": False}},
    }
)

TOPICS = ("demo/status", "demo/array", "demo/camera")


def describe(value: object) -> str:
    if isinstance(value, np.ndarray):
        return f"{value.dtype} array of shape {value.shape}"
    return repr(value)


def camera_frame(height: int = 48, width: int = 64) -> NDArray[np.uint8]:
    """A synthetic RGB camera image: a colour gradient."""
    rows = np.linspace(0, 255, height, dtype=np.uint8)[:, None]
    cols = np.linspace(0, 255, width, dtype=np.uint8)[None, :]
    frame = np.zeros((height, width, 3), dtype=np.uint8)
    frame[..., 0] = rows
    frame[..., 1] = cols
    frame[..., 2] = 128
    return frame


def add(request: dict[str, int] | None) -> dict[str, int] | None:
    """The demo service: adds two numbers."""
    if request is None:  # wait_for_service probes with an empty request
        return None
    return {"sum": request["a"] + request["b"]}


def node_at_work() -> bool:
    """A node in the namespace "demo/arm": its names resolve under it."""
    got = threading.Event()
    with Node("arm", namespace="demo/arm") as node:
        joints = node.create_publisher("joints")
        node.create_subscriber("joints", callback=lambda msg: got.set())
        node.create_service("home", lambda req: {"homed": True})
        client = node.create_service_client("home", timeout=2.0)
        for _ in range(50):
            joints.publish([0.0, 1.57, 0.3])
            if got.wait(0.1):
                break
        reply = client.call({"speed": 1})
        print("node topics:", sorted(node.publishers), "services:", sorted(node.services))
        print("node received:", node.subscribers["demo/arm/joints"].get_latest())
        print("node service reply:", reply)
    return got.is_set() and reply == {"homed": True}


def manager_at_work() -> bool:
    """A communication manager holding topics and a service by name."""
    topics = ["demo/sensors/imu", "demo/sensors/gps"]
    with CommunicationManager() as comm:
        comm.publishers.add_many(topics)
        comm.subscribers.add_many(topics)
        comm.add_service("demo/sensors/count", lambda req: {"count": len(topics)})
        deadline = time.monotonic() + 5.0
        while len(comm.subscribers.get_all_latest()) < len(topics) and time.monotonic() < deadline:
            comm.publishers.publish_all({"status": "ok"})
            time.sleep(0.05)
        latest = comm.subscribers.get_all_latest()
        reply = comm.call_service("demo/sensors/count", timeout=2.0)
        print("manager latest:", latest)
        print("manager service reply:", reply)
    return len(latest) == len(topics) and reply == {"count": 2}


def main() -> int:
    print("Loopback configuration (peer, no multicast, no router):", LOOPBACK.extra_config)
    tessmir.get_session(LOOPBACK)

    received: dict[str, Any] = {}
    all_arrived = threading.Event()
    lock = threading.Lock()

    def on_message(topic: str) -> Callable[[Any], None]:
        def callback(message: Any) -> None:
            with lock:
                received.setdefault(topic, message)
                if len(received) == len(TOPICS):
                    all_arrived.set()
        return callback

    subscribers = [Subscriber(topic, callback=on_message(topic)) for topic in TOPICS]
    publishers = {topic: Publisher(topic) for topic in TOPICS}
    messages = {
        "demo/status": {"robot": "demo", "battery": 0.87, "ok": True},
        "demo/array": np.array([1.5, 2.5, 3.5]),
        "demo/camera": camera_frame(),
    }

    deadline = time.monotonic() + 5.0
    while not all_arrived.is_set() and time.monotonic() < deadline:
        for topic, message in messages.items():
            if topic not in received:
                publishers[topic].publish(message)
        all_arrived.wait(0.1)

    for topic in TOPICS:
        if topic in received:
            print(f"received on {topic}: {describe(received[topic])}")
        else:
            print(f"nothing arrived on {topic}")

    service = Service("demo/add", add)
    client = ServiceClient("demo/add", timeout=2.0)
    reply = None
    if client.wait_for_service(timeout=5.0):
        reply = client.call({"a": 2, "b": 3})
    print("service reply:", reply)

    print("statistics:")
    objects: list[Publisher | Subscriber | Service | ServiceClient] = [
        *publishers.values(), *subscribers, service, client
    ]
    for obj in objects:
        print("  ", type(obj).__name__, obj.get_stats())

    node_ok = node_at_work()
    manager_ok = manager_at_work()

    tessmir.cleanup_session()

    ok = len(received) == len(TOPICS) and reply == {"sum": 5} and node_ok and manager_ok
    print("All messages and the reply arrived." if ok else "Something did not arrive.")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
