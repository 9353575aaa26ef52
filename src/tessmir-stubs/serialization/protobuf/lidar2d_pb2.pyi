# Message classes of lidar2d.proto (see image_pb2 for the form).
from collections.abc import Iterable
from typing import Final, Literal, final, overload

from google.protobuf.descriptor import FileDescriptor
from google.protobuf.internal.containers import (
    RepeatedCompositeFieldContainer,
    RepeatedScalarFieldContainer,
)
from google.protobuf.message import Message

DESCRIPTOR: FileDescriptor

@final
class LidarScan2D(Message):
    RANGES_FIELD_NUMBER: Final[int]
    ANGLES_FIELD_NUMBER: Final[int]
    QUALITIES_FIELD_NUMBER: Final[int]
    TIMESTAMP_NS_FIELD_NUMBER: Final[int]
    ANGLE_MIN_FIELD_NUMBER: Final[int]
    ANGLE_MAX_FIELD_NUMBER: Final[int]
    ANGLE_INCREMENT_FIELD_NUMBER: Final[int]
    TIME_INCREMENT_FIELD_NUMBER: Final[int]
    SCAN_TIME_FIELD_NUMBER: Final[int]
    RANGE_MIN_FIELD_NUMBER: Final[int]
    RANGE_MAX_FIELD_NUMBER: Final[int]
    @property
    def ranges(self) -> RepeatedScalarFieldContainer[float]: ...
    @property
    def angles(self) -> RepeatedScalarFieldContainer[float]: ...
    @property
    def qualities(self) -> RepeatedScalarFieldContainer[int]: ...
    timestamp_ns: int
    angle_min: float
    angle_max: float
    angle_increment: float
    time_increment: float
    scan_time: float
    range_min: float
    range_max: float
    def __init__(
        self,
        *,
        ranges: Iterable[float] | None = ...,
        angles: Iterable[float] | None = ...,
        qualities: Iterable[int] | None = ...,
        timestamp_ns: int | None = ...,
        angle_min: float | None = ...,
        angle_max: float | None = ...,
        angle_increment: float | None = ...,
        time_increment: float | None = ...,
        scan_time: float | None = ...,
        range_min: float | None = ...,
        range_max: float | None = ...,
    ) -> None: ...
    def HasField(
        self,
        field_name: Literal[
            "_angle_increment",
            b"_angle_increment",
            "_angle_max",
            b"_angle_max",
            "_angle_min",
            b"_angle_min",
            "_range_max",
            b"_range_max",
            "_range_min",
            b"_range_min",
            "_scan_time",
            b"_scan_time",
            "_time_increment",
            b"_time_increment",
            "_timestamp_ns",
            b"_timestamp_ns",
            "angle_increment",
            b"angle_increment",
            "angle_max",
            b"angle_max",
            "angle_min",
            b"angle_min",
            "range_max",
            b"range_max",
            "range_min",
            b"range_min",
            "scan_time",
            b"scan_time",
            "time_increment",
            b"time_increment",
            "timestamp_ns",
            b"timestamp_ns",
        ],
    ) -> bool: ...
    def ClearField(
        self,
        field_name: Literal[
            "_angle_increment",
            b"_angle_increment",
            "_angle_max",
            b"_angle_max",
            "_angle_min",
            b"_angle_min",
            "_range_max",
            b"_range_max",
            "_range_min",
            b"_range_min",
            "_scan_time",
            b"_scan_time",
            "_time_increment",
            b"_time_increment",
            "_timestamp_ns",
            b"_timestamp_ns",
            "angle_increment",
            b"angle_increment",
            "angle_max",
            b"angle_max",
            "angle_min",
            b"angle_min",
            "angles",
            b"angles",
            "qualities",
            b"qualities",
            "range_max",
            b"range_max",
            "range_min",
            b"range_min",
            "ranges",
            b"ranges",
            "scan_time",
            b"scan_time",
            "time_increment",
            b"time_increment",
            "timestamp_ns",
            b"timestamp_ns",
        ],
    ) -> None: ...
    @overload
    def WhichOneof(
        self, oneof_group: Literal["_timestamp_ns", b"_timestamp_ns"]
    ) -> Literal["timestamp_ns"] | None: ...
    @overload
    def WhichOneof(
        self, oneof_group: Literal["_angle_min", b"_angle_min"]
    ) -> Literal["angle_min"] | None: ...
    @overload
    def WhichOneof(
        self, oneof_group: Literal["_angle_max", b"_angle_max"]
    ) -> Literal["angle_max"] | None: ...
    @overload
    def WhichOneof(
        self, oneof_group: Literal["_angle_increment", b"_angle_increment"]
    ) -> Literal["angle_increment"] | None: ...
    @overload
    def WhichOneof(
        self, oneof_group: Literal["_time_increment", b"_time_increment"]
    ) -> Literal["time_increment"] | None: ...
    @overload
    def WhichOneof(
        self, oneof_group: Literal["_scan_time", b"_scan_time"]
    ) -> Literal["scan_time"] | None: ...
    @overload
    def WhichOneof(
        self, oneof_group: Literal["_range_min", b"_range_min"]
    ) -> Literal["range_min"] | None: ...
    @overload
    def WhichOneof(
        self, oneof_group: Literal["_range_max", b"_range_max"]
    ) -> Literal["range_max"] | None: ...

@final
class LidarBatch(Message):
    SCANS_FIELD_NUMBER: Final[int]
    @property
    def scans(self) -> RepeatedCompositeFieldContainer[LidarScan2D]: ...
    def __init__(self, *, scans: Iterable[LidarScan2D] | None = ...) -> None: ...
    def ClearField(self, field_name: Literal["scans", b"scans"]) -> None: ...
