from enum import Enum
from typing import Any, Literal, TypeAlias

class SerializationType(str, Enum):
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

# A kind's value text stands in for the member.
_TypeHint: TypeAlias = (
    SerializationType
    | Literal[
        "json",
        "pickle",
        "numpy",
        "image",
        "depth",
        "imu",
        "lidar_2d",
        "float",
        "int",
        "string",
        "bytes",
        "protobuf",
    ]
)

def serialize_auto(data: Any, type_hint: _TypeHint | None = None) -> bytes: ...
def deserialize_auto(data: bytes | bytearray) -> Any: ...
