from collections.abc import Callable
from typing import Any, Final, Literal, TypeAlias

__all__ = ["UNSET"]

class _UnsetType:
    def __repr__(self) -> str: ...
    def __bool__(self) -> Literal[False]: ...
    def __copy__(self) -> _UnsetType: ...
    def __deepcopy__(self, memo: dict[int, Any]) -> _UnsetType: ...

UNSET: Final[_UnsetType]

# What every codec parameter of the communication objects accepts: a codec,
# None for no conversion, or UNSET for the automatic codec.
_SerializerArg: TypeAlias = Callable[[Any], bytes] | _UnsetType | None
_DeserializerArg: TypeAlias = Callable[[bytes], Any] | _UnsetType | None
