from typing import Any

import numpy as np
from numpy.typing import NDArray

from tessmir.serialization.image.utils import _Timestamped

# Depths in metres, of any numeric element type (cast to 32-bit floats).
def serialize_depth(
    data: NDArray[Any] | dict[str, Any],
    depth_scale: float = 1000.0,
    compression_level: int = 1,
    encoding: str = "png",
) -> bytes: ...
def deserialize_depth(data: bytes | bytearray) -> NDArray[np.float32] | _Timestamped: ...
