# Message classes of image.proto, in the form protobuf's own stubs give
# generated code: fields as attributes, keyword-only constructors, enum
# values as distinct integer types.
import builtins
from collections.abc import Iterable
from typing import Final, Literal, NewType, TypeAlias, final, overload

from google.protobuf.descriptor import EnumDescriptor, FileDescriptor
from google.protobuf.internal.containers import RepeatedCompositeFieldContainer
from google.protobuf.internal.enum_type_wrapper import _EnumTypeWrapper
from google.protobuf.message import Message

DESCRIPTOR: FileDescriptor

@final
class RGBImage(Message):
    class _ImageType:
        ValueType = NewType("ValueType", int)
        V: TypeAlias = ValueType

    # builtins.type: in this class, `type` is the field of that name.
    class _ImageTypeEnumTypeWrapper(
        _EnumTypeWrapper[RGBImage._ImageType.ValueType], builtins.type
    ):
        DESCRIPTOR: EnumDescriptor
        RGB: RGBImage._ImageType.ValueType  # 0
        GRAYSCALE: RGBImage._ImageType.ValueType  # 1

    class ImageType(_ImageType, metaclass=_ImageTypeEnumTypeWrapper): ...
    RGB: RGBImage.ImageType.ValueType  # 0
    GRAYSCALE: RGBImage.ImageType.ValueType  # 1

    TYPE_FIELD_NUMBER: Final[int]
    HEIGHT_FIELD_NUMBER: Final[int]
    WIDTH_FIELD_NUMBER: Final[int]
    DATA_FIELD_NUMBER: Final[int]
    TIMESTAMP_NS_FIELD_NUMBER: Final[int]
    ENCODING_FIELD_NUMBER: Final[int]
    type: RGBImage.ImageType.ValueType
    height: int
    width: int
    data: bytes
    timestamp_ns: int
    encoding: str
    def __init__(
        self,
        *,
        type: RGBImage.ImageType.ValueType | None = ...,
        height: int | None = ...,
        width: int | None = ...,
        data: bytes | None = ...,
        timestamp_ns: int | None = ...,
        encoding: str | None = ...,
    ) -> None: ...
    def HasField(
        self,
        field_name: Literal[
            "_encoding",
            b"_encoding",
            "_timestamp_ns",
            b"_timestamp_ns",
            "encoding",
            b"encoding",
            "timestamp_ns",
            b"timestamp_ns",
        ],
    ) -> bool: ...
    def ClearField(
        self,
        field_name: Literal[
            "_encoding",
            b"_encoding",
            "_timestamp_ns",
            b"_timestamp_ns",
            "data",
            b"data",
            "encoding",
            b"encoding",
            "height",
            b"height",
            "timestamp_ns",
            b"timestamp_ns",
            "type",
            b"type",
            "width",
            b"width",
        ],
    ) -> None: ...
    @overload
    def WhichOneof(
        self, oneof_group: Literal["_encoding", b"_encoding"]
    ) -> Literal["encoding"] | None: ...
    @overload
    def WhichOneof(
        self, oneof_group: Literal["_timestamp_ns", b"_timestamp_ns"]
    ) -> Literal["timestamp_ns"] | None: ...

@final
class DepthImage(Message):
    HEIGHT_FIELD_NUMBER: Final[int]
    WIDTH_FIELD_NUMBER: Final[int]
    SCALE_FIELD_NUMBER: Final[int]
    DATA_FIELD_NUMBER: Final[int]
    TIMESTAMP_NS_FIELD_NUMBER: Final[int]
    ENCODING_FIELD_NUMBER: Final[int]
    height: int
    width: int
    scale: float
    data: bytes
    timestamp_ns: int
    encoding: str
    def __init__(
        self,
        *,
        height: int | None = ...,
        width: int | None = ...,
        scale: float | None = ...,
        data: bytes | None = ...,
        timestamp_ns: int | None = ...,
        encoding: str | None = ...,
    ) -> None: ...
    def HasField(
        self,
        field_name: Literal[
            "_encoding",
            b"_encoding",
            "_timestamp_ns",
            b"_timestamp_ns",
            "encoding",
            b"encoding",
            "timestamp_ns",
            b"timestamp_ns",
        ],
    ) -> bool: ...
    def ClearField(
        self,
        field_name: Literal[
            "_encoding",
            b"_encoding",
            "_timestamp_ns",
            b"_timestamp_ns",
            "data",
            b"data",
            "encoding",
            b"encoding",
            "height",
            b"height",
            "scale",
            b"scale",
            "timestamp_ns",
            b"timestamp_ns",
            "width",
            b"width",
        ],
    ) -> None: ...
    @overload
    def WhichOneof(
        self, oneof_group: Literal["_encoding", b"_encoding"]
    ) -> Literal["encoding"] | None: ...
    @overload
    def WhichOneof(
        self, oneof_group: Literal["_timestamp_ns", b"_timestamp_ns"]
    ) -> Literal["timestamp_ns"] | None: ...

@final
class Image(Message):
    RGB_FIELD_NUMBER: Final[int]
    DEPTH_FIELD_NUMBER: Final[int]
    @property
    def rgb(self) -> RGBImage: ...
    @property
    def depth(self) -> DepthImage: ...
    def __init__(self, *, rgb: RGBImage | None = ..., depth: DepthImage | None = ...) -> None: ...
    def HasField(
        self,
        field_name: Literal["depth", b"depth", "image_type", b"image_type", "rgb", b"rgb"],
    ) -> bool: ...
    def ClearField(
        self,
        field_name: Literal["depth", b"depth", "image_type", b"image_type", "rgb", b"rgb"],
    ) -> None: ...
    def WhichOneof(
        self, oneof_group: Literal["image_type", b"image_type"]
    ) -> Literal["rgb", "depth"] | None: ...

@final
class ImageBatch(Message):
    IMAGES_FIELD_NUMBER: Final[int]
    @property
    def images(self) -> RepeatedCompositeFieldContainer[Image]: ...
    def __init__(self, *, images: Iterable[Image] | None = ...) -> None: ...
    def ClearField(self, field_name: Literal["images", b"images"]) -> None: ...
