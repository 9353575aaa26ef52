"""The managers over real Zenoh on loopback: publishing and receiving, serving
and calling, the session manager's registries, and shutdown."""

import threading

import pytest
import zenoh

import tessmir
from tessmir.patterns.manager import (
    CommunicationManager,
    PublisherManager,
    ServiceManager,
    SubscriberManager,
    TopicConfig,
)

from managerhelp import send_until, until


def registry(kind):
    return getattr(tessmir.get_session_manager(), f"_{kind}")


def test_publish_and_receive_through_the_managers(shared_session, logs):
    publishers, subscribers = PublisherManager(), SubscriberManager()
    received = []
    subscribers.add_many([TopicConfig("mz/a", callback=received.append), "mz/b"])
    publishers.add_many(["mz/a", TopicConfig("mz/b", qos={"reliability": "reliable"})])

    assert send_until(
        lambda: publishers.publish("mz/a", {"n": 1}),
        lambda: subscribers.get_latest("mz/a") == {"n": 1},
    )
    assert received[-1] == {"n": 1}
    assert send_until(
        lambda: publishers.publish_all([1, 2]),
        lambda: subscribers.get_all_latest() == {"mz/a": [1, 2], "mz/b": [1, 2]},
    )

    waited = {}
    waiter = threading.Thread(
        target=lambda: waited.setdefault("message", subscribers.wait_for_message("mz/b", 5.0))
    )
    waiter.start()
    assert send_until(lambda: publishers.publish("mz/b", "late"), lambda: not waiter.is_alive())
    waiter.join(5)
    assert waited["message"] == "late"

    pub_stats, sub_stats = publishers.get_stats(), subscribers.get_stats()
    assert list(pub_stats) == ["mz/a", "mz/b"] and list(sub_stats) == ["mz/a", "mz/b"]
    assert pub_stats["mz/a"]["topic"] == "mz/a" and pub_stats["mz/a"]["publish_count"] >= 2
    assert sub_stats["mz/a"]["receive_count"] >= 2 and sub_stats["mz/a"]["buffer_size"] == 1
    assert logs.messages("error") == []

    # every object is standalone: registered under its topic, gone on removal
    assert registry("publishers")["mz/a"] is publishers.get("mz/a")
    assert registry("subscribers")["mz/b"] is subscribers.get("mz/b")
    removed = publishers.get("mz/a")
    publishers.remove("mz/a")
    assert "mz/a" not in registry("publishers")
    with pytest.raises(zenoh.ZError, match="Undeclared"):
        removed.zenoh_publisher.undeclare()
    assert publishers.publish("mz/a", 1) is False

    publishers.shutdown()
    subscribers.shutdown()
    topics = tessmir.get_active_topics()
    assert topics == {"publishers": [], "subscribers": []}


def test_services_through_the_manager(shared_session, logs):
    services = ServiceManager()
    services.add_service("mz/echo", lambda request: {"echo": request})
    services.add_service("mz/echo", lambda request: "second handler")
    client = services.add_client("mz/echo", timeout=2.0)
    assert client.wait_for_service(timeout=5.0)

    assert services.call("mz/echo", "hi") == {"echo": "hi"}  # the first handler answers
    assert logs.messages("warning") == ["Service 'mz/echo' already exists"]
    assert "mz/echo" in tessmir.get_active_services()

    # without a stored client the call goes through a temporary one
    services.remove_client("mz/echo")
    assert services.call("mz/echo", "tmp", 2.0) == {"echo": "tmp"}
    assert services.get_client_names() == []
    assert client.call("still usable") == {"echo": "still usable"}

    stats = services.get_stats()
    assert stats["clients"] == {}
    assert stats["services"]["mz/echo"]["request_count"] >= 4  # the probes count too

    services.remove_service("mz/echo")
    assert "mz/echo" not in tessmir.get_active_services()
    assert services.call("mz/echo", "nobody", 0.3) is None
    assert logs.messages("warning")[-1] == "No response from service 'mz/echo' within 0.3s"


@pytest.mark.parametrize("manager_cls", [PublisherManager, SubscriberManager])
def test_add_many_failure_keeps_earlier_objects_registered_once(manager_cls, shared_session):
    kind = "publishers" if manager_cls is PublisherManager else "subscribers"
    manager = manager_cls()
    with pytest.raises(zenoh.ZError):
        manager.add_many(["mz/ok", "mz//bad", "mz/after"])
    assert manager.get_topics() == ["mz/ok"]
    assert list(registry(kind)) == ["mz/ok"]
    assert registry(kind)["mz/ok"] is manager.get("mz/ok")
    manager.add("mz/after")
    assert manager.get_topics() == ["mz/ok", "mz/after"]


def test_two_subscriber_managers_on_one_topic(shared_session):
    first, second = SubscriberManager(), SubscriberManager()
    first.add("mz/shared")
    kept = second.add("mz/shared")
    assert registry("subscribers")["mz/shared"] is kept
    publishers = PublisherManager()
    publishers.add("mz/shared")
    assert send_until(
        lambda: publishers.publish("mz/shared", "both"),
        lambda: first.get_latest("mz/shared") == second.get_latest("mz/shared") == "both",
    )
    first.remove("mz/shared")
    assert "mz/shared" not in registry("subscribers")
    assert second.get("mz/shared") is kept


def test_communication_manager_end_to_end(shared_session, logs):
    with CommunicationManager() as manager:
        manager.add_subscriber("mz/cm", buffer_size=4)
        manager.add_publisher(topic="mz/cm", qos={"congestion_control": "block"})
        manager.add_service("mz/cm_srv", lambda request: request * 2)
        manager.add_service_client("mz/cm_srv", timeout=2.0)
        assert manager.services._clients["mz/cm_srv"].wait_for_service(timeout=5.0)

        assert send_until(
            lambda: manager.publish("mz/cm", 21), lambda: manager.get_latest("mz/cm") == 21
        )
        assert manager.call_service("mz/cm_srv", 21) == 42
        stats = manager.get_stats()
        assert stats["publishers"]["mz/cm"]["publish_count"] >= 1
        assert stats["subscribers"]["mz/cm"]["receive_count"] >= 1
        assert stats["services"]["clients"]["mz/cm_srv"]["call_count"] >= 1
        assert set(stats["services"]) == {"services", "clients"}
        logs.clear()

    assert logs.messages("info") == [
        "PublisherManager shutdown",
        "SubscriberManager shutdown",
        "ServiceManager shutdown",
        "CommunicationManager shutdown",
    ]
    assert tessmir.get_active_topics() == {"publishers": [], "subscribers": []}
    assert tessmir.get_active_services() == []
    assert manager.services.get_client_names() == []
    assert until(lambda: manager.call_service("mz/cm_srv", 1, 0.2) is None)
