from tessmir.api import convenience as convenience
from tessmir.api import publisher as publisher
from tessmir.api import service as service
from tessmir.api import subscriber as subscriber
from tessmir.api.convenience import (
    call_service,
    get_latest,
    publish,
    serve,
    subscribe,
    wait_for_message,
)
from tessmir.api.publisher import Publisher, RateLimitedPublisher
from tessmir.api.service import Service, ServiceClient
from tessmir.api.subscriber import BufferedSubscriber, Subscriber

__all__ = [
    "Publisher",
    "RateLimitedPublisher",
    "Subscriber",
    "BufferedSubscriber",
    "Service",
    "ServiceClient",
    "publish",
    "subscribe",
    "call_service",
    "serve",
    "get_latest",
    "wait_for_message",
]
