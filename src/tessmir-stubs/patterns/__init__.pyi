from tessmir.patterns import manager as manager
from tessmir.patterns import node as node
from tessmir.patterns.manager import (
    CommunicationManager,
    PublisherManager,
    ServiceConfig,
    ServiceManager,
    SubscriberManager,
    TopicConfig,
)
from tessmir.patterns.node import Node

__all__ = [
    "Node",
    "PublisherManager",
    "SubscriberManager",
    "ServiceManager",
    "CommunicationManager",
    "TopicConfig",
    "ServiceConfig",
]
