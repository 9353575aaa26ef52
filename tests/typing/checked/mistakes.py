"""Deliberate mistakes: each line carries the error the type checkers must
report, and the checkers run with unused ignores reported as errors, so a
stub that lets a mistake through fails the check. Never run."""

from pathlib import Path

import numpy as np

import tessmir
from tessmir import (
    BufferedSubscriber,
    Node,
    Publisher,
    RateLimitedPublisher,
    RateLimiter,
    Service,
    ServiceClient,
    Subscriber,
    ZenohConfig,
)
from tessmir.serialization import deserialize_protobuf, serialize_auto
from tessmir.utils import AdaptiveRateLimiter, PeriodicExecutor
from tessmir.serialization.protobuf.image_pb2 import RGBImage


def mistakes() -> None:
    # Names and arguments.
    Publisher(42)  # type: ignore[arg-type]
    Service("robot/add")  # type: ignore[call-arg]
    Subscriber("robot/status", callbak=print)  # type: ignore[call-arg]
    Node("arm").create_rate_limited_publisher("pose")  # type: ignore[call-arg]
    tessmir.publish("robot/status", {"battery": 0.87}, serializer="json")  # type: ignore[arg-type]
    ServiceClient("robot/add", timeout="2")  # type: ignore[arg-type]
    # Numbers read from the environment are text: time-outs, rates and sizes
    # take what converts to a number, never text.
    tessmir.call_service("robot/add", timeout="2")  # type: ignore[arg-type]
    Subscriber("robot/status").wait_for_message("0.5")  # type: ignore[arg-type]
    Node("arm").spin_once("0.1")  # type: ignore[arg-type]
    RateLimitedPublisher("robot/cmd", "30")  # type: ignore[arg-type]
    BufferedSubscriber("robot/scan", buffer_size="100")  # type: ignore[arg-type]
    RateLimiter(rate_hz="50")  # type: ignore[arg-type]
    AdaptiveRateLimiter("50")  # type: ignore[arg-type]
    RateLimiter(50).acquire(timeout="1")  # type: ignore[arg-type]
    PeriodicExecutor(print, "10")  # type: ignore[arg-type]
    PeriodicExecutor("print", 10.0)  # type: ignore[arg-type]
    tessmir.get_session(config=7447)  # type: ignore[arg-type]
    ZenohConfig(config_file=b"zenoh.yaml")  # type: ignore[arg-type]
    ZenohConfig.from_file(None)  # type: ignore[arg-type]
    serialize_auto(np.zeros(3), type_hint="jsn")  # type: ignore[arg-type]

    # Results.
    stats = Publisher("robot/status").get_stats()
    stats["publish_cnt"]  # type: ignore[typeddict-item]
    available: str = ServiceClient("robot/add").wait_for_service()  # type: ignore[assignment]
    with ServiceClient("robot/add"):  # type: ignore[attr-defined]
        pass
    image = deserialize_protobuf(b"", RGBImage)
    image.depth_scale  # type: ignore[attr-defined]
    RGBImage(height="480")  # type: ignore[arg-type]
    RGBImage.GRAYSCALE.upper()  # type: ignore[attr-defined]

    # Names the package front does not have.
    tessmir.SerializationType  # type: ignore[attr-defined]
    tessmir.UNSET()  # type: ignore[operator]
    ZenohConfig.from_file(Path("zenoh.json")).to_zenoh_config().no_such_method()  # type: ignore[attr-defined]
