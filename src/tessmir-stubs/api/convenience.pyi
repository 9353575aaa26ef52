from collections.abc import Callable
from typing import Any, SupportsFloat

from tessmir.api.service import Service
from tessmir.api.subscriber import Subscriber
from tessmir.core.config import _ConfigArg
from tessmir.core.constants import _DeserializerArg, _SerializerArg

def publish(
    topic: str, message: Any, config: _ConfigArg = None, serializer: _SerializerArg = ...
) -> None: ...
def subscribe(
    topic: str,
    callback: Callable[[Any], object] | None,
    config: _ConfigArg = None,
    deserializer: _DeserializerArg = ...,
) -> Subscriber: ...
def subscribe_once(
    topic: str,
    timeout: SupportsFloat = 5.0,
    config: _ConfigArg = None,
    deserializer: _DeserializerArg = ...,
) -> Any: ...
def get_latest(
    topic: str,
    timeout: SupportsFloat = 1.0,
    config: _ConfigArg = None,
    deserializer: _DeserializerArg = ...,
) -> Any: ...
def wait_for_message(
    topic: str,
    timeout: SupportsFloat = 5.0,
    config: _ConfigArg = None,
    deserializer: _DeserializerArg = ...,
) -> Any: ...
def call_service(
    service_name: str,
    request: Any = None,
    timeout: SupportsFloat | None = 5.0,
    config: _ConfigArg = None,
    request_serializer: _SerializerArg = ...,
    response_deserializer: _DeserializerArg = ...,
) -> Any: ...
def serve(
    service_name: str,
    handler: Callable[[Any], Any],
    config: _ConfigArg = None,
    request_deserializer: _DeserializerArg = ...,
    response_serializer: _SerializerArg = ...,
) -> Service: ...
