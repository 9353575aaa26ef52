from collections.abc import Mapping
from typing import Any, NotRequired, TypedDict, type_check_only

import numpy as np
from numpy.typing import NDArray

@type_check_only
class _IMUSample(TypedDict):
    acc: NDArray[np.float32]
    gyro: NDArray[np.float32]
    quat: NDArray[np.float32]
    mag: NotRequired[NDArray[np.float32]]
    timestamp: NotRequired[int]

def serialize_imu(data: Mapping[str, Any]) -> bytes: ...
def deserialize_imu(data: bytes | bytearray) -> _IMUSample: ...
