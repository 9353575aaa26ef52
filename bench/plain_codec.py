"""The automatic codec written in plain Python, its imports made once: the
baseline of the library's serialize_auto / deserialize_auto (the kinds, the
detection, the type byte and the basic codecs as struct / str / bytes calls).
Arrays are not rendered here."""

import json
import pickle
import struct
from enum import Enum

import numpy as np


class PyKind(str, Enum):
    JSON = "json"
    PICKLE = "pickle"
    NUMPY = "numpy"
    IMAGE = "image"
    DEPTH = "depth"
    IMU = "imu"
    LIDAR_2D = "lidar_2d"
    FLOAT = "float"
    INT = "int"
    STRING = "string"
    BYTES = "bytes"
    PROTOBUF = "protobuf"


PY_KINDS = list(PyKind)


def py_serialize_json(data):
    return json.dumps(data).encode("utf-8")


def py_deserialize_json(data):
    return json.loads(data.decode("utf-8"))


def py_serialize_pickle(data):
    return pickle.dumps(data, protocol=pickle.HIGHEST_PROTOCOL)


def py_serialize_float(value):
    return struct.pack("=d", value)


def py_deserialize_float(data):
    return struct.unpack("=d", data)[0]


def py_serialize_int(value):
    return struct.pack("=q", value)


def py_deserialize_int(data):
    return struct.unpack("=q", data)[0]


def py_serialize_string(value, encoding="utf-8"):
    return value.encode(encoding)


def py_deserialize_string(data, encoding="utf-8"):
    return data.decode(encoding)


def py_serialize_auto(data, type_hint=None):
    if data is None:
        return b""
    if type_hint:
        kind = type_hint
    elif isinstance(data, (dict, list)):
        kind = PyKind.JSON
    elif isinstance(data, np.ndarray):
        kind = PyKind.IMAGE if data.ndim in (2, 3) and data.dtype == np.uint8 else PyKind.NUMPY
    elif isinstance(data, float):
        kind = PyKind.FLOAT
    elif isinstance(data, int):
        kind = PyKind.INT
    elif isinstance(data, str):
        kind = PyKind.STRING
    elif isinstance(data, bytes):
        kind = PyKind.BYTES
    else:
        kind = PyKind.PICKLE
    type_byte = struct.pack("=B", PY_KINDS.index(kind))
    if kind == PyKind.JSON:
        payload = py_serialize_json(data)
    elif kind == PyKind.PICKLE:
        payload = py_serialize_pickle(data)
    elif kind in (PyKind.NUMPY, PyKind.IMAGE):
        raise NotImplementedError  # not measured here
    elif kind == PyKind.FLOAT:
        payload = py_serialize_float(data)
    elif kind == PyKind.INT:
        payload = py_serialize_int(data)
    elif kind == PyKind.STRING:
        payload = py_serialize_string(data)
    elif kind == PyKind.BYTES:
        payload = data
    else:
        payload = py_serialize_pickle(data)
    return type_byte + payload


def py_deserialize_auto(data):
    if not data or len(data) == 0:
        return None
    kind = PY_KINDS[struct.unpack("=B", data[:1])[0]]
    payload = data[1:]
    if kind == PyKind.JSON:
        return py_deserialize_json(payload)
    if kind == PyKind.PICKLE:
        return pickle.loads(payload)
    if kind in (PyKind.NUMPY, PyKind.IMAGE):
        raise NotImplementedError  # not measured here
    if kind == PyKind.FLOAT:
        return py_deserialize_float(payload)
    if kind == PyKind.INT:
        return py_deserialize_int(payload)
    if kind == PyKind.STRING:
        return py_deserialize_string(payload)
    if kind == PyKind.BYTES:
        return payload
    return pickle.loads(payload)
