"""The patterns package gathers the node and the managers."""

import tessmir.patterns
import tessmir.patterns.manager as manager
import tessmir.patterns.node as node

NAMES = [
    "Node",
    "PublisherManager",
    "SubscriberManager",
    "ServiceManager",
    "CommunicationManager",
    "TopicConfig",
    "ServiceConfig",
]


def test_public_names_are_the_defining_modules_objects():
    assert tessmir.patterns.__all__ == NAMES
    assert tessmir.patterns.Node is node.Node
    for name in NAMES[1:]:
        assert getattr(tessmir.patterns, name) is getattr(manager, name)


def test_star_import_binds_exactly_the_seven_names():
    namespace = {}
    exec("from tessmir.patterns import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(NAMES)
