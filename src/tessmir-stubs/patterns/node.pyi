from collections.abc import Callable, Mapping
from types import TracebackType
from typing import Any, Self, SupportsFloat

import zenoh

from tessmir.api.publisher import Publisher, RateLimitedPublisher
from tessmir.api.service import Service, ServiceClient
from tessmir.api.subscriber import Subscriber
from tessmir.core.config import _ConfigArg
from tessmir.core.constants import _DeserializerArg, _SerializerArg

class Node:
    name: str
    namespace: str
    config: _ConfigArg
    publishers: dict[str, Publisher]
    subscribers: dict[str, Subscriber]
    services: dict[str, Service]
    service_clients: dict[str, ServiceClient]
    session: zenoh.Session
    def __init__(
        self, name: str = "tessmir_node", config: _ConfigArg = None, namespace: str = ""
    ) -> None: ...
    def create_publisher(
        self,
        topic: str,
        serializer: _SerializerArg = ...,
        qos: Mapping[str, Any] | None = None,
    ) -> Publisher: ...
    def create_rate_limited_publisher(
        self,
        topic: str,
        rate: SupportsFloat,
        serializer: _SerializerArg = ...,
        qos: Mapping[str, Any] | None = None,
        burst: int = 1,
    ) -> RateLimitedPublisher: ...
    def create_subscriber(
        self,
        topic: str,
        callback: Callable[[Any], object] | None,
        deserializer: _DeserializerArg = ...,
        qos: Mapping[str, Any] | None = None,
    ) -> Subscriber: ...
    def create_service(
        self,
        service_name: str,
        handler: Callable[[Any], Any],
        request_deserializer: _DeserializerArg = ...,
        response_serializer: _SerializerArg = ...,
    ) -> Service: ...
    def create_service_client(
        self,
        service_name: str,
        request_serializer: _SerializerArg = ...,
        response_deserializer: _DeserializerArg = ...,
        timeout: SupportsFloat | None = 5.0,
    ) -> ServiceClient: ...
    def spin(self) -> None: ...
    def spin_once(self, timeout: SupportsFloat = 0.0) -> None: ...
    def spin_in_background(self) -> None: ...
    def shutdown(self) -> None: ...
    def get_time(self) -> float: ...
    def get_time_ns(self) -> int: ...
    def log_info(self, msg: str) -> None: ...
    def log_warning(self, msg: str) -> None: ...
    def log_error(self, msg: str) -> None: ...
    def log_debug(self, msg: str) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_val: BaseException | None,
        exc_tb: TracebackType | None,
    ) -> None: ...
