from tessmir import api as api
from tessmir import core as core
from tessmir import patterns as patterns
from tessmir import serialization as serialization
from tessmir import utils as utils
from tessmir.api import (
    BufferedSubscriber,
    Publisher,
    RateLimitedPublisher,
    Service,
    ServiceClient,
    Subscriber,
    call_service,
    get_latest,
    publish,
    serve,
    subscribe,
    wait_for_message,
)
from tessmir.core import (
    SessionManager,
    ZenohConfig,
    cleanup_session,
    env_vars,
    get_active_services,
    get_active_topics,
    get_session,
    get_session_manager,
)
from tessmir.core.constants import UNSET
from tessmir.patterns import (
    CommunicationManager,
    Node,
    PublisherManager,
    ServiceConfig,
    ServiceManager,
    SubscriberManager,
    TopicConfig,
)
from tessmir.serialization import (
    deserialize_auto,
    deserialize_depth,
    deserialize_image,
    deserialize_numpy,
    deserialize_protobuf,
    serialize_auto,
    serialize_depth,
    serialize_image,
    serialize_numpy,
    serialize_protobuf,
)
from tessmir.utils import RateLimiter

__all__ = [
    "ZenohConfig",
    "SessionManager",
    "get_session",
    "get_session_manager",
    "cleanup_session",
    "get_active_topics",
    "get_active_services",
    "env_vars",
    "UNSET",
    "Publisher",
    "Subscriber",
    "Service",
    "ServiceClient",
    "RateLimitedPublisher",
    "BufferedSubscriber",
    "publish",
    "subscribe",
    "call_service",
    "serve",
    "get_latest",
    "wait_for_message",
    "Node",
    "PublisherManager",
    "SubscriberManager",
    "ServiceManager",
    "CommunicationManager",
    "TopicConfig",
    "ServiceConfig",
    "serialize_auto",
    "deserialize_auto",
    "serialize_numpy",
    "deserialize_numpy",
    "serialize_image",
    "deserialize_image",
    "serialize_depth",
    "deserialize_depth",
    "serialize_protobuf",
    "deserialize_protobuf",
    "RateLimiter",
    "__version__",
]

__version__: str
