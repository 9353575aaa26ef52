"""The package front: the forty public names, each the defining module's object."""

import importlib

import tessmir
from children import run_python

PUBLIC = [
    ("ZenohConfig", "tessmir.core.config"),
    ("SessionManager", "tessmir.core.session"),
    ("get_session", "tessmir.core.session"),
    ("get_session_manager", "tessmir.core.session"),
    ("cleanup_session", "tessmir.core.session"),
    ("get_active_topics", "tessmir.core.session"),
    ("get_active_services", "tessmir.core.session"),
    ("env_vars", None),
    ("UNSET", "tessmir.core.constants"),
    ("Publisher", "tessmir.api.publisher"),
    ("Subscriber", "tessmir.api.subscriber"),
    ("Service", "tessmir.api.service"),
    ("ServiceClient", "tessmir.api.service"),
    ("RateLimitedPublisher", "tessmir.api.publisher"),
    ("BufferedSubscriber", "tessmir.api.subscriber"),
    ("publish", "tessmir.api.convenience"),
    ("subscribe", "tessmir.api.convenience"),
    ("call_service", "tessmir.api.convenience"),
    ("serve", "tessmir.api.convenience"),
    ("get_latest", "tessmir.api.convenience"),
    ("wait_for_message", "tessmir.api.convenience"),
    ("Node", "tessmir.patterns.node"),
    ("PublisherManager", "tessmir.patterns.manager"),
    ("SubscriberManager", "tessmir.patterns.manager"),
    ("ServiceManager", "tessmir.patterns.manager"),
    ("CommunicationManager", "tessmir.patterns.manager"),
    ("TopicConfig", "tessmir.patterns.manager"),
    ("ServiceConfig", "tessmir.patterns.manager"),
    ("serialize_auto", "tessmir.serialization.base"),
    ("deserialize_auto", "tessmir.serialization.base"),
    ("serialize_numpy", "tessmir.serialization.numpy_serializer"),
    ("deserialize_numpy", "tessmir.serialization.numpy_serializer"),
    ("serialize_image", "tessmir.serialization.image"),
    ("deserialize_image", "tessmir.serialization.image"),
    ("serialize_depth", "tessmir.serialization.image"),
    ("deserialize_depth", "tessmir.serialization.image"),
    ("serialize_protobuf", "tessmir.serialization.protobuf_generic"),
    ("deserialize_protobuf", "tessmir.serialization.protobuf_generic"),
    ("RateLimiter", "tessmir.utils.rate_limiter"),
    ("__version__", None),
]


def test_all_lists_the_forty_names_in_order():
    assert tessmir.__all__ == [name for name, _ in PUBLIC]


def test_each_name_is_the_very_object_of_its_module():
    for name, module in PUBLIC:
        if module is not None:
            assert getattr(tessmir, name) is getattr(importlib.import_module(module), name), name
    assert tessmir.env_vars is importlib.import_module("tessmir.core.env_vars")


def test_star_import_binds_exactly_the_forty_names():
    namespace = {}
    exec("from tessmir import *", namespace)
    assert set(namespace) - {"__builtins__"} == {name for name, _ in PUBLIC}


def test_names_kept_out_of_the_front():
    for name in ("subscribe_once", "AdaptiveRateLimiter", "PeriodicExecutor", "SerializationType"):
        assert not hasattr(tessmir, name), name


def test_documentation_introduces_the_three_levels():
    doc = tessmir.__doc__
    for piece in ("tessmir.api", "Node", "CommunicationManager", "Zenoh"):
        assert piece in doc


def test_import_opens_no_session_and_starts_no_thread():
    out = run_python(
        """
        import threading
        before = threading.active_count()
        import tessmir
        assert tessmir.get_active_topics() == {"publishers": [], "subscribers": []}
        assert tessmir.get_session_manager()._session is None
        assert threading.active_count() == before
        print("ok")
        """
    )
    assert out.stdout.strip() == "ok", out.stderr
