from collections.abc import Callable
from types import TracebackType
from typing import Any, Self, SupportsFloat, TypedDict, type_check_only

import zenoh

from tessmir.core.config import _ConfigArg
from tessmir.core.constants import _DeserializerArg, _SerializerArg

@type_check_only
class _ServiceStats(TypedDict):
    service_name: str
    request_count: int
    last_request_time_ns: int | None

@type_check_only
class _ServiceClientStats(TypedDict):
    service_name: str
    call_count: int
    last_call_time_ns: int | None

class Service:
    service_name: str
    handler: Callable[[Any], Any]
    request_deserializer: Callable[[bytes], Any] | None
    response_serializer: Callable[[Any], bytes] | None
    def __init__(
        self,
        service_name: str,
        handler: Callable[[Any], Any],
        session: zenoh.Session | None = None,
        request_deserializer: _DeserializerArg = ...,
        response_serializer: _SerializerArg = ...,
        config: _ConfigArg = None,
    ) -> None: ...
    @property
    def session(self) -> zenoh.Session: ...
    @property
    def queryable(self) -> zenoh.Queryable[None]: ...
    def get_stats(self) -> _ServiceStats: ...
    def shutdown(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_val: BaseException | None,
        exc_tb: TracebackType | None,
    ) -> None: ...
    def __del__(self) -> None: ...

class ServiceClient:
    service_name: str
    request_serializer: Callable[[Any], bytes] | None
    response_deserializer: Callable[[bytes], Any] | None
    timeout: float
    def __init__(
        self,
        service_name: str,
        session: zenoh.Session | None = None,
        request_serializer: _SerializerArg = ...,
        response_deserializer: _DeserializerArg = ...,
        timeout: SupportsFloat | None = 5.0,
        config: _ConfigArg = None,
    ) -> None: ...
    @property
    def session(self) -> zenoh.Session: ...
    def call(self, request: Any = None, timeout: SupportsFloat | None = None) -> Any: ...
    def call_async(
        self, request: Any = None, callback: Callable[[Any], object] | None = None
    ) -> None: ...
    def wait_for_service(self, timeout: SupportsFloat = 5.0) -> bool: ...
    def get_stats(self) -> _ServiceClientStats: ...
