"""Writes the seed corpus, made by the library's own serializers: python fuzz/seeds.py OUTDIR.

One folder per target, a handful of small payloads each.
"""

import hashlib
import pathlib
import sys

import numpy as np

from tessmir.serialization import (
    SerializationType,
    serialize_auto,
    serialize_depth,
    serialize_image,
    serialize_imu,
    serialize_json,
    serialize_lidar_2d,
    serialize_numpy,
    serialize_pickle,
    serialize_protobuf_with_type,
)
from tessmir.serialization.numpy_serializer import serialize_numpy_with_metadata
from tessmir.serialization.protobuf.imu_pb2 import IMUData
from tessmir.serialization.protobuf.lidar2d_pb2 import LidarScan2D


def images():
    y, x = np.mgrid[0:12, 0:16]
    colour = np.stack([(x * 16) % 256, (y * 20) % 256, (x + y) * 8 % 256], -1).astype(np.uint8)
    return colour, colour[..., 0].copy()


def plain_values():
    colour, gray = images()
    return [
        None, True, 7, -2**40, 2.5, "text", b"\x00\xff", [1, [2, "x"]], {"k": {"n": 1.5}},
        (1, (2, 3)), {1, 2}, frozenset({"a"}), 1 + 2j, bytearray(b"ab"),
        np.float32(1.5), np.int64(-3), np.arange(6, dtype="<i4").reshape(2, 3),
        np.zeros(3, dtype=[("a", "<f4"), ("b", "u1", (2,))]), (np.array([None, "x", (1,)], dtype=object),),
        np.arange(4, dtype="m8[ms]"), np.dtype("f8,i4"), gray.astype(np.float32),
    ]


def seeds():
    colour, gray = images()
    imu = {"acc": [0.0, 0.1, 9.8], "gyro": [0.01, 0.0, -0.02], "quat": [1.0, 0, 0, 0],
           "mag": [20.0, 1.0, -40.0], "timestamp": 123456789}
    scan = {"ranges": np.linspace(0.5, 4.0, 8), "angles": np.linspace(-1, 1, 8),
            "qualities": np.arange(8), "timestamp": 42}
    depth = np.linspace(0.2, 5.0, 12 * 16, dtype=np.float32).reshape(12, 16)
    values = plain_values()
    return {
        "auto": [serialize_auto(v) for v in values]
        + [serialize_auto(colour), serialize_auto(imu, SerializationType.IMU),
           serialize_auto(depth, SerializationType.DEPTH)],
        "pickle": [serialize_pickle(v) for v in values],
        "json": [serialize_json(v) for v in ([1, 2.5, "x", None], {"a": [True, {"b": -1e300}]})],
        "numpy": [serialize_numpy(a, compress=c) for a in (values[16], values[17], depth) for c in (False, True)],
        "numpy_metadata": [serialize_numpy_with_metadata(values[16], m)
                           for m in (None, {"frame": 3, "tags": ("a", b"b")}, {"arr": np.arange(3)})],
        "image": [serialize_image(colour), serialize_image(gray), serialize_image(colour, encoding="png"),
                  serialize_image({"data": gray, "timestamp": 5}, encoding="png")],
        "depth": [serialize_depth(depth), serialize_depth(depth, encoding="tiff"),
                  serialize_depth({"data": depth, "timestamp": 9})],
        "imu": [serialize_imu(imu), serialize_imu({"acc": [1, 2, 3]})],
        "lidar": [serialize_lidar_2d(scan)],
        "protobuf": [serialize_protobuf_with_type(IMUData.FromString(serialize_imu(imu)), 3),
                     serialize_protobuf_with_type(LidarScan2D.FromString(serialize_lidar_2d(scan)), 4)],
    }


def main():
    out = pathlib.Path(sys.argv[1])
    for target, payloads in seeds().items():
        folder = out / target
        folder.mkdir(parents=True, exist_ok=True)
        for data in payloads:
            (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)


if __name__ == "__main__":
    main()
