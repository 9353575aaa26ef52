# Message classes of imu.proto (see image_pb2 for the form).
from collections.abc import Iterable
from typing import Final, Literal, final

from google.protobuf.descriptor import FileDescriptor
from google.protobuf.internal.containers import (
    RepeatedCompositeFieldContainer,
    RepeatedScalarFieldContainer,
)
from google.protobuf.message import Message

DESCRIPTOR: FileDescriptor

@final
class IMUData(Message):
    ACC_FIELD_NUMBER: Final[int]
    GYRO_FIELD_NUMBER: Final[int]
    QUAT_FIELD_NUMBER: Final[int]
    MAG_FIELD_NUMBER: Final[int]
    TIMESTAMP_NS_FIELD_NUMBER: Final[int]
    @property
    def acc(self) -> RepeatedScalarFieldContainer[float]: ...
    @property
    def gyro(self) -> RepeatedScalarFieldContainer[float]: ...
    @property
    def quat(self) -> RepeatedScalarFieldContainer[float]: ...
    @property
    def mag(self) -> RepeatedScalarFieldContainer[float]: ...
    timestamp_ns: int
    def __init__(
        self,
        *,
        acc: Iterable[float] | None = ...,
        gyro: Iterable[float] | None = ...,
        quat: Iterable[float] | None = ...,
        mag: Iterable[float] | None = ...,
        timestamp_ns: int | None = ...,
    ) -> None: ...
    def HasField(
        self, field_name: Literal["_timestamp_ns", b"_timestamp_ns", "timestamp_ns", b"timestamp_ns"]
    ) -> bool: ...
    def ClearField(
        self,
        field_name: Literal[
            "_timestamp_ns",
            b"_timestamp_ns",
            "acc",
            b"acc",
            "gyro",
            b"gyro",
            "mag",
            b"mag",
            "quat",
            b"quat",
            "timestamp_ns",
            b"timestamp_ns",
        ],
    ) -> None: ...
    def WhichOneof(
        self, oneof_group: Literal["_timestamp_ns", b"_timestamp_ns"]
    ) -> Literal["timestamp_ns"] | None: ...

@final
class IMUBatch(Message):
    SAMPLES_FIELD_NUMBER: Final[int]
    @property
    def samples(self) -> RepeatedCompositeFieldContainer[IMUData]: ...
    def __init__(self, *, samples: Iterable[IMUData] | None = ...) -> None: ...
    def ClearField(self, field_name: Literal["samples", b"samples"]) -> None: ...
