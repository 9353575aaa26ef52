from tessmir.serialization import base as base
from tessmir.serialization import basic as basic
from tessmir.serialization import image as image
from tessmir.serialization import imu as imu
from tessmir.serialization import lidar as lidar
from tessmir.serialization import numpy_serializer as numpy_serializer
from tessmir.serialization import protobuf as protobuf
from tessmir.serialization import protobuf_generic as protobuf_generic
from tessmir.serialization.base import SerializationType, deserialize_auto, serialize_auto
from tessmir.serialization.basic import (
    deserialize_float,
    deserialize_int,
    deserialize_json,
    deserialize_pickle,
    deserialize_string,
    serialize_float,
    serialize_int,
    serialize_json,
    serialize_pickle,
    serialize_string,
)
from tessmir.serialization.image import (
    deserialize_depth,
    deserialize_image,
    serialize_depth,
    serialize_image,
)
from tessmir.serialization.imu import deserialize_imu, serialize_imu
from tessmir.serialization.lidar import deserialize_lidar_2d, serialize_lidar_2d
from tessmir.serialization.numpy_serializer import deserialize_numpy, serialize_numpy
from tessmir.serialization.protobuf_generic import (
    deserialize_protobuf,
    deserialize_protobuf_with_type,
    serialize_protobuf,
    serialize_protobuf_with_type,
)

__all__ = [
    "SerializationType",
    "serialize_auto",
    "deserialize_auto",
    "serialize_json",
    "deserialize_json",
    "serialize_pickle",
    "deserialize_pickle",
    "serialize_float",
    "deserialize_float",
    "serialize_int",
    "deserialize_int",
    "serialize_string",
    "deserialize_string",
    "serialize_numpy",
    "deserialize_numpy",
    "serialize_image",
    "deserialize_image",
    "serialize_depth",
    "deserialize_depth",
    "serialize_imu",
    "deserialize_imu",
    "serialize_lidar_2d",
    "deserialize_lidar_2d",
    "serialize_protobuf",
    "deserialize_protobuf",
    "serialize_protobuf_with_type",
    "deserialize_protobuf_with_type",
]
