"""Usages the stubs must accept: mypy --strict and pyright check this file with
no error allowed, and test_stubs.py runs it, so that a stub narrower than
the code (or code narrower than its stub) fails."""

import os
from decimal import Decimal
from pathlib import Path
from types import MappingProxyType

import numpy as np
import zenoh

import tessmir
from tessmir import (
    BufferedSubscriber,
    Node,
    Publisher,
    RateLimitedPublisher,
    ServiceClient,
    ServiceManager,
    SubscriberManager,
    TopicConfig,
    ZenohConfig,
)
from tessmir.utils import AdaptiveRateLimiter, PeriodicExecutor, RateLimiter
from tessmir.serialization import (
    deserialize_auto,
    deserialize_depth,
    deserialize_float,
    deserialize_image,
    deserialize_imu,
    deserialize_int,
    deserialize_json,
    deserialize_lidar_2d,
    deserialize_numpy,
    deserialize_pickle,
    deserialize_protobuf,
    deserialize_protobuf_with_type,
    deserialize_string,
    serialize_auto,
    serialize_depth,
    serialize_float,
    serialize_image,
    serialize_imu,
    serialize_int,
    serialize_json,
    serialize_lidar_2d,
    serialize_numpy,
    serialize_pickle,
    serialize_protobuf,
    serialize_protobuf_with_type,
    serialize_string,
)
from tessmir.serialization.image import utils as image_utils
from tessmir.serialization.numpy_serializer import (
    deserialize_numpy_with_metadata,
    serialize_numpy_with_metadata,
)
from tessmir.serialization.protobuf.imu_pb2 import IMUData


class TextPath:
    """A path object of the user's own, as os.PathLike describes it."""

    def __init__(self, path: Path) -> None:
        self.path = path

    def __fspath__(self) -> str:
        return str(self.path)


class BytesPath:
    def __init__(self, path: Path) -> None:
        self.path = path

    def __fspath__(self) -> bytes:
        return os.fsencode(self.path)


def configurations(config_file: Path) -> dict[str, ZenohConfig]:
    """One configuration per accepted way of naming `config_file`."""
    text_path: os.PathLike[str] = TextPath(config_file)
    return {
        "text": ZenohConfig(config_file=str(config_file)),
        "path": ZenohConfig(config_file=config_file),
        "text path object": ZenohConfig(text_path),
        "bytes path object": ZenohConfig(config_file=BytesPath(config_file)),
        "from_file text": ZenohConfig.from_file(str(config_file), mode="peer"),
        "from_file path": ZenohConfig.from_file(config_file),
        "from_file path object": ZenohConfig.from_file(TextPath(config_file)),
    }


def without_file() -> list[ZenohConfig]:
    return [ZenohConfig(), ZenohConfig(config_file=None), ZenohConfig(config_file="")]


def bytearray_round_trips() -> dict[str, tuple[object, object]]:
    """(value sent, value decoded) through each decoder, given a bytearray of
    what its encoder wrote: a payload gathered in a buffer of one's own."""
    # Whole millimetres of depth, a flat grey JPEG and PNG pictures come back
    # exactly (encode_png takes channels in BGR order).
    depth = np.linspace(0.125, 2.0, 16, dtype=np.float32).reshape(4, 4)
    image = np.arange(48, dtype=np.uint8).reshape(4, 4, 3)
    gray = np.full((4, 4), 128, dtype=np.uint8)
    pose = {"pose": [1.0, 2.0, 0.5]}
    imu = {"acc": [0.0, 0.0, 9.75], "gyro": [0.0, 0.5, 0.0], "quat": [1.0, 0.0, 0.0, 0.0]}
    scan = {"ranges": [1.0, 1.25], "angles": [0.0, 0.5]}
    message = IMUData(acc=[0.0, 0.0, 9.75], timestamp_ns=7)
    return {
        "auto": (pose, deserialize_auto(bytearray(serialize_auto(pose)))),
        "json": (pose, deserialize_json(bytearray(serialize_json(pose)))),
        "pickle": ({1, 2}, deserialize_pickle(bytearray(serialize_pickle({1, 2})))),
        "float": (0.5, deserialize_float(bytearray(serialize_float(0.5)))),
        "int": (7, deserialize_int(bytearray(serialize_int(7)))),
        "string": ("état", deserialize_string(bytearray(serialize_string("état")))),
        "numpy": (depth, deserialize_numpy(bytearray(serialize_numpy(depth)))),
        "numpy with metadata": (
            (depth, {"frame": "base"}),
            deserialize_numpy_with_metadata(
                bytearray(serialize_numpy_with_metadata(depth, {"frame": "base"}))
            ),
        ),
        "image": (image, deserialize_image(bytearray(serialize_image(image, encoding="png")))),
        "depth": (depth, deserialize_depth(bytearray(serialize_depth(depth)))),
        "imu": (imu, deserialize_imu(bytearray(serialize_imu(imu)))),
        "lidar_2d": (scan, deserialize_lidar_2d(bytearray(serialize_lidar_2d(scan)))),
        "protobuf": (message, deserialize_protobuf(bytearray(serialize_protobuf(message)), IMUData)),
        "protobuf with type": (
            message,
            deserialize_protobuf_with_type(
                bytearray(serialize_protobuf_with_type(message, 3)), {3: IMUData}
            ),
        ),
        "jpeg": (gray, image_utils.decode_jpeg(bytearray(image_utils.encode_jpeg(gray, 100)), 1)),
        "png": (image, image_utils.decode_png(bytearray(image_utils.encode_png(image)), 0, "bgr")),
        "depth png": (
            depth,
            image_utils.decode_depth_png(
                bytearray(image_utils.encode_depth_png(depth, 1000.0, 1)), 1000.0
            ),
        ),
        "depth tiff": (
            depth,
            image_utils.decode_depth_tiff(bytearray(image_utils.encode_depth_tiff(depth))),
        ),
    }


def publish_bytearray(publisher: Publisher, data: bytes) -> None:
    publisher.publish_raw(bytearray(data))


def topic_with_read_only_qos() -> TopicConfig:
    """A topic whose qos is any mapping, as a Publisher's is."""
    return TopicConfig("typing/read_only_qos", qos=MappingProxyType({"reliability": "reliable"}))


def numpy_numbers(session: zenoh.Session) -> list[object]:
    """Time-outs, rates and buffer sizes given as NumPy's numbers, which the
    library reads as it reads a float or an int. Nothing answers: every call
    and wait ends without a result."""
    seconds, no_time = np.float32(0.25), np.float64(0.0)
    results: list[object] = []
    with BufferedSubscriber("typing/numbers", session=session, buffer_size=np.int64(10)) as sub:
        results.append(sub.wait_for_message(no_time))
    client = ServiceClient("typing/numbers", session=session, timeout=seconds)
    results += [client.call(None, timeout=seconds), client.wait_for_service(no_time)]
    with RateLimitedPublisher("typing/numbers", np.float32(50.0), session=session) as publisher:
        publisher.set_rate(np.int64(20))
    with Node("typing") as node:
        node.spin_once(no_time)
        node.create_rate_limited_publisher("numbers", np.float32(50.0))
        results.append(node.create_service_client("numbers", timeout=seconds).call())
    with SubscriberManager() as subscribers:
        subscribers.add("typing/numbers", buffer_size=np.int64(3))
        results.append(subscribers.wait_for_message("typing/numbers", no_time))
    with ServiceManager() as services:
        services.add_client("typing/numbers", timeout=seconds)
        results.append(services.call("typing/numbers", None, seconds))
    results.append(tessmir.get_latest("typing/numbers", no_time))
    results.append(tessmir.call_service("typing/numbers", None, seconds))
    return results


def paced_by_numpy_numbers() -> list[object]:
    """Rates and a permit's time-out given as NumPy's numbers or a Decimal,
    which the pacing classes read as floats. The first non-blocking permit of
    a new limiter is granted; the executor is never started."""
    limiter = RateLimiter(np.float32(50.0))
    adaptive = AdaptiveRateLimiter(rate_hz=np.int64(50))
    executor = PeriodicExecutor(lambda: None, Decimal("50"))
    return [
        limiter.acquire(False, np.float32(0.5)),
        adaptive.acquire(blocking=False, timeout=np.int64(1)),
        executor.is_running(),
    ]
