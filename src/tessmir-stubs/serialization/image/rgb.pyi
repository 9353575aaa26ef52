from typing import Any

import numpy as np
from numpy.typing import NDArray

from tessmir.serialization.image.utils import _Timestamped

# Arrays of any element type are taken (and converted to 8 bits); a
# dictionary carries the array under "data" and, optionally, "timestamp".
def serialize_image(
    data: NDArray[Any] | dict[str, Any],
    quality: int = 90,
    encoding: str = "jpeg",
    format: str = "rgb",
) -> bytes: ...
def deserialize_image(
    data: bytes | bytearray, format: str = "rgb"
) -> NDArray[np.uint8] | _Timestamped: ...
