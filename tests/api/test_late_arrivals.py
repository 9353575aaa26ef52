"""Every wait returns what arrived within its time-out, however late: a wait
looks once more at its deadline, and sleeps no further than it."""

import threading
import time

import pytest

import tessmir
from tessmir.api.convenience import subscribe_once
from tessmir import Publisher, Service, ServiceClient, Subscriber, SubscriberManager

from apihelp import FakeSample, RecordingSession

TIMEOUT = 0.3


def later(seconds, action):
    timer = threading.Timer(seconds, action)
    timer.daemon = True
    timer.start()
    return timer


@pytest.mark.parametrize("early", [0.035, 0.02])
def test_a_message_stored_just_before_the_time_out_is_returned(early):
    sub = Subscriber("late/direct", session=RecordingSession(), deserializer=None)
    timer = later(TIMEOUT - early, lambda: sub._on_sample(FakeSample(b"late")))
    assert sub.wait_for_message(TIMEOUT) == b"late"
    timer.join(5)


def test_a_short_wait_returns_what_arrives_during_it():
    sub = Subscriber("late/short", session=RecordingSession(), deserializer=None)
    timer = later(0.025, lambda: sub._on_sample(FakeSample(b"soon")))
    assert sub.wait_for_message(0.05) == b"soon"
    timer.join(5)


@pytest.mark.parametrize("timeout", [0, -1.0, float("nan")])
def test_a_wait_without_time_returns_at_once_without_looking(timeout):
    sub = Subscriber("late/none", session=RecordingSession(), deserializer=None)
    assert sub.wait_for_message(timeout) is None


def test_a_wait_that_sees_nothing_lasts_its_time_out():
    sub = Subscriber("late/nothing", session=RecordingSession(), deserializer=None)
    start = time.monotonic()
    assert sub.wait_for_message(0.12) is None
    assert time.monotonic() - start >= 0.12


def one_call(function):
    return lambda topic, timeout: function(topic, timeout=timeout, deserializer=None)


def managed(topic, timeout):
    manager = SubscriberManager()
    manager.add(topic, deserializer=None)
    try:
        return manager.wait_for_message(topic, timeout)
    finally:
        manager.shutdown()


@pytest.mark.parametrize("wait", [
    one_call(tessmir.wait_for_message),
    one_call(tessmir.get_latest),
    one_call(subscribe_once),
    managed,
], ids=["wait_for_message", "get_latest", "subscribe_once", "SubscriberManager"])
def test_every_wait_for_a_message_returns_a_late_one(shared_session, wait):
    topic = "late/" + wait.__name__ + str(id(wait))
    pub = Publisher(topic, serializer=None)
    timeout = 0.6  # the declaration takes a moment before the wait starts
    timer = later(timeout - 0.03, lambda: pub.publish(b"late"))
    try:
        assert wait(topic, timeout) == b"late"
    finally:
        timer.join(5)
        pub.shutdown()


def test_wait_for_service_probes_once_more_at_its_time_out(shared_session):
    client = ServiceClient("late/service", request_serializer=None,
                           response_deserializer=None)
    services = []
    timer = later(TIMEOUT - 0.03, lambda: services.append(
        Service("late/service", lambda req: b"up", request_deserializer=None,
                response_serializer=None)))
    try:
        assert client.wait_for_service(TIMEOUT) is True
    finally:
        timer.join(5)
        for srv in services:
            srv.shutdown()
