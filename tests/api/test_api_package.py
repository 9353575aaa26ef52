"""The api package and the communication names of the package front."""

import pytest

import tessmir
import tessmir.api as api
from tessmir.api import convenience, publisher, service, subscriber

API_NAMES = [
    ("Publisher", publisher),
    ("RateLimitedPublisher", publisher),
    ("Subscriber", subscriber),
    ("BufferedSubscriber", subscriber),
    ("Service", service),
    ("ServiceClient", service),
    ("publish", convenience),
    ("subscribe", convenience),
    ("call_service", convenience),
    ("serve", convenience),
    ("get_latest", convenience),
    ("wait_for_message", convenience),
]


def test_public_names_in_order():
    assert api.__all__ == [name for name, _ in API_NAMES]
    namespace = {}
    exec("from tessmir.api import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(api.__all__)
    assert api.__doc__ == "Direct API for publishers, subscribers, and services."


@pytest.mark.parametrize("name, module", API_NAMES)
def test_every_name_is_the_object_of_its_module(name, module):
    assert getattr(api, name) is getattr(module, name)
    assert getattr(tessmir, name) is getattr(module, name)


def test_subscribe_once_stays_in_the_convenience_module():
    assert not hasattr(api, "subscribe_once") and not hasattr(tessmir, "subscribe_once")
    assert "subscribe_once" not in tessmir.__all__
    assert callable(convenience.subscribe_once)


def test_front_lists_the_communication_names_in_place():
    front = tessmir.__all__
    assert front[9:21] == [
        "Publisher", "Subscriber", "Service", "ServiceClient", "RateLimitedPublisher",
        "BufferedSubscriber", "publish", "subscribe", "call_service", "serve", "get_latest",
        "wait_for_message",
    ]  # fmt: skip
