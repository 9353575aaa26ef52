from collections.abc import Callable, Mapping
from types import TracebackType
from typing import Any, Self, SupportsFloat, TypedDict, type_check_only

import zenoh

from tessmir.core.config import _ConfigArg
from tessmir.core.constants import _SerializerArg
from tessmir.utils.rate_limiter import _RateStats

@type_check_only
class _PublisherStats(TypedDict):
    topic: str
    publish_count: int
    last_publish_time_ns: int | None

class Publisher:
    topic: str
    serializer: Callable[[Any], bytes] | None
    def __init__(
        self,
        topic: str,
        session: zenoh.Session | None = None,
        serializer: _SerializerArg = ...,
        config: _ConfigArg = None,
        qos: Mapping[str, Any] | None = None,
    ) -> None: ...
    def publish(self, message: Any) -> None: ...
    def publish_raw(self, data: bytes | bytearray) -> None: ...
    def get_stats(self) -> _PublisherStats: ...
    def shutdown(self) -> None: ...
    @property
    def session(self) -> zenoh.Session: ...
    @property
    def zenoh_publisher(self) -> zenoh.Publisher: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_val: BaseException | None,
        exc_tb: TracebackType | None,
    ) -> None: ...
    def __del__(self) -> None: ...

class RateLimitedPublisher(Publisher):
    def __init__(
        self,
        topic: str,
        rate: SupportsFloat,
        session: zenoh.Session | None = None,
        serializer: _SerializerArg = ...,
        config: _ConfigArg = None,
        qos: Mapping[str, Any] | None = None,
        burst: int = 1,
    ) -> None: ...
    # Paced publishing tells whether the message went out.
    def publish(self, message: Any, blocking: bool = True) -> bool: ...  # type: ignore[override]
    def publish_nowait(self, message: Any) -> bool: ...
    def set_rate(self, rate: SupportsFloat) -> None: ...
    def get_rate(self) -> float: ...
    def get_rate_stats(self) -> _RateStats: ...
    def reset_rate_limiter(self) -> None: ...
