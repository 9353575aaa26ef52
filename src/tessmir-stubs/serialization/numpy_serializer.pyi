from typing import Any

from numpy.typing import NDArray

def serialize_numpy(
    array: NDArray[Any], compress: bool = False, compression_level: int = 1
) -> bytes: ...
def deserialize_numpy(data: bytes | bytearray) -> NDArray[Any]: ...
def serialize_numpy_with_metadata(
    array: NDArray[Any], metadata: dict[str, Any] | None = None, compress: bool = False
) -> bytes: ...
def deserialize_numpy_with_metadata(
    data: bytes | bytearray,
) -> tuple[NDArray[Any], dict[str, Any] | None]: ...
