"""The decoders that take bytes from the network, and what each may raise.

Every target is a function of one byte string. Besides the errors listed
for it, a decoder may raise nothing: any other exception, a crash, a
sanitizer report, a time-out or a memory blow-up is a fault. A value that
comes back is printed, hashed and copied as a receiver might, so that a
value costing far more than its bytes shows up as a time-out too.
"""

import copy
import pickle
import struct

import numpy as np
from google.protobuf.message import DecodeError

from tessmir.serialization import (
    deserialize_auto,
    deserialize_depth,
    deserialize_imu,
    deserialize_image,
    deserialize_json,
    deserialize_lidar_2d,
    deserialize_numpy,
    deserialize_pickle,
    deserialize_protobuf_with_type,
)
from tessmir.serialization.numpy_serializer import deserialize_numpy_with_metadata
from tessmir.serialization.protobuf.image_pb2 import DepthImage, RGBImage
from tessmir.serialization.protobuf.imu_pb2 import IMUData
from tessmir.serialization.protobuf.lidar2d_pb2 import LidarScan2D

# A malformed object stream is refused with UnpicklingError (EOFError when it
# is cut short); deep JSON nesting is the json module's RecursionError.
STREAM = (pickle.UnpicklingError, EOFError)
MESSAGE = (DecodeError, ValueError)
SENSOR_TYPES = {1: RGBImage, 2: DepthImage, 3: IMUData, 4: LidarScan2D}

TARGETS = {
    "auto": (deserialize_auto, STREAM + MESSAGE + (IndexError, struct.error, RecursionError)),
    "pickle": (deserialize_pickle, STREAM),
    "json": (deserialize_json, (ValueError, RecursionError)),
    "numpy": (deserialize_numpy, (ValueError,)),
    "numpy_metadata": (deserialize_numpy_with_metadata, STREAM + (ValueError, struct.error)),
    "image": (deserialize_image, MESSAGE),
    "depth": (deserialize_depth, MESSAGE),
    "imu": (deserialize_imu, MESSAGE),
    "lidar": (deserialize_lidar_2d, MESSAGE),
    "protobuf": (lambda data: deserialize_protobuf_with_type(data, SENSOR_TYPES), MESSAGE),
}


def use(value):
    """What a receiver may do with a value: print it, hash it, copy it.

    Python's own refusals are no fault: RecursionError for values nested a
    thousand deep (the reader admits that much), TypeError for what does not
    hash or copy (a memoryview, which a read-only buffer opcode gives), and
    NumPy's ValueError for a datetime64 of generic units that is not NaT,
    which NumPy builds (np.zeros(1, "M8") too) but will not print.
    """
    for act in (repr, hash, copy.deepcopy):
        try:
            act(value)
        except (TypeError, RecursionError, ValueError):
            pass
    if isinstance(value, np.ndarray):
        value.copy()


def run(name, data):
    decode, expected = TARGETS[name]
    try:
        value = decode(data)
    except expected:
        return
    use(value)
