from collections.abc import Callable, Mapping
from types import TracebackType
from typing import Any, Self, SupportsFloat, SupportsIndex, TypedDict, type_check_only

import zenoh

from tessmir.core.config import _ConfigArg
from tessmir.core.constants import _DeserializerArg

@type_check_only
class _SubscriberStats(TypedDict):
    topic: str
    receive_count: int
    last_receive_time_ns: int | None
    buffer_size: int

class Subscriber:
    topic: str
    callback: Callable[[Any], object] | None
    deserializer: Callable[[bytes], Any] | None
    buffer_size: int
    def __init__(
        self,
        topic: str,
        callback: Callable[[Any], object] | None = None,
        session: zenoh.Session | None = None,
        deserializer: _DeserializerArg = ...,
        config: _ConfigArg = None,
        buffer_size: SupportsIndex = 1,
        qos: Mapping[str, Any] | None = None,
    ) -> None: ...
    def get_latest(self) -> Any: ...
    def get_buffer(self) -> list[Any]: ...
    def wait_for_message(self, timeout: SupportsFloat = 5.0) -> Any: ...
    def get_stats(self) -> _SubscriberStats: ...
    def shutdown(self) -> None: ...
    @property
    def session(self) -> zenoh.Session: ...
    @property
    def zenoh_subscriber(self) -> zenoh.Subscriber[None]: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_val: BaseException | None,
        exc_tb: TracebackType | None,
    ) -> None: ...
    def __del__(self) -> None: ...

class BufferedSubscriber(Subscriber):
    def __init__(
        self,
        topic: str,
        callback: Callable[[Any], object] | None = None,
        session: zenoh.Session | None = None,
        deserializer: _DeserializerArg = ...,
        config: _ConfigArg = None,
        buffer_size: SupportsIndex = 100,
        qos: Mapping[str, Any] | None = None,
    ) -> None: ...
    def clear_buffer(self) -> None: ...
    def get_buffer_size(self) -> int: ...
