"""The topic managers' own operations: bulk adding from names and records,
publishing to one or all topics, latest messages, waits and statistics, and
readers that work on a copy of the collection. Recording stand-ins take the
place of the communication classes."""

import pytest

from tessmir import UNSET
from tessmir.patterns.manager import (
    PublisherManager,
    ServiceConfig,
    SubscriberManager,
    TopicConfig,
)

from managerhelp import run_bounded, standins  # noqa: F401  (fixture)


class Text(str):
    pass


class DerivedRecord(TopicConfig):
    pass


def codec(value):
    return value


def callback(message):
    pass


# What each topic manager reads of an enabled record, and what it creates.
SIDES = {
    "publisher": dict(
        manager=PublisherManager,
        cls="Publisher",
        reads=["enabled", "topic", "serializer", "qos"],
        expected_from_record={
            "topic": "c",
            "serializer": codec,
            "config": None,
            "qos": {"priority": "data_low"},
        },
        expected_from_name={"topic": "a", "serializer": UNSET, "config": None, "qos": None},
    ),
    "subscriber": dict(
        manager=SubscriberManager,
        cls="Subscriber",
        reads=["enabled", "topic", "callback", "deserializer", "buffer_size"],
        expected_from_record={
            "topic": "c",
            "callback": callback,
            "deserializer": codec,
            "config": None,
            "buffer_size": 10,
        },
        expected_from_name={
            "topic": "a",
            "callback": None,
            "deserializer": UNSET,
            "config": None,
            "buffer_size": 1,
        },
    ),
}


def full_record(topic="c", **changes):
    fields = dict(
        callback=callback,
        serializer=codec,
        deserializer=codec,
        buffer_size=10,
        qos={"priority": "data_low"},
    )
    fields.update(changes)
    return DerivedRecord(topic, **fields)


@pytest.mark.parametrize("side", SIDES)
def test_add_many_takes_names_and_enabled_records_and_skips_the_rest(side, standins, logs):
    case = SIDES[side]
    manager = case["manager"]()
    logs.clear()
    name_b = Text("b")
    items = [
        "a",
        name_b,
        full_record(),
        TopicConfig("d", enabled=False),
        TopicConfig("e", enabled=0),
        TopicConfig("f", enabled=""),
        ServiceConfig("g"),
        42,
        None,
        b"h",
        ("i",),
    ]
    assert manager.add_many(items) is None
    created = getattr(standins, case["cls"]).created
    assert manager.get_topics() == ["a", "b", "c"]
    assert created[0].kwargs == case["expected_from_name"]
    assert created[1].kwargs["topic"] is name_b
    assert created[2].kwargs == case["expected_from_record"]
    assert logs.messages("debug") == [f"Added {side} for '{t}'" for t in "abc"]
    assert len(logs.records) == 3


class Watched(TopicConfig):
    """Records which fields are read, in order."""

    def __getattribute__(self, name):
        if not name.startswith("_"):
            object.__getattribute__(self, "_reads").append(name)
        return super().__getattribute__(name)


@pytest.mark.parametrize("side", SIDES)
@pytest.mark.parametrize("enabled", [True, False])
def test_add_many_reads_a_record_field_by_field_in_order(side, enabled, standins):
    case = SIDES[side]
    record = Watched("w", enabled=enabled)
    record._reads = []
    case["manager"]().add_many([record])
    assert record._reads == (case["reads"] if enabled else ["enabled"])


@pytest.mark.parametrize("side", SIDES)
def test_add_many_of_a_single_text_takes_its_characters(side, standins, logs):
    manager = SIDES[side]["manager"]()
    manager.add_many("aba")
    assert manager.get_topics() == ["a", "b"]
    assert logs.messages("warning") == [f"{side.capitalize()} for 'a' already exists"]


@pytest.mark.parametrize("side", SIDES)
def test_add_many_of_two_records_for_one_topic_creates_one_object(side, standins, logs):
    manager = SIDES[side]["manager"]()
    manager.add_many([TopicConfig("t", buffer_size=4), TopicConfig("t", buffer_size=8)])
    assert len(getattr(standins, SIDES[side]["cls"]).created) == 1
    assert len(logs.messages("warning")) == 1


class BrokenRecord(TopicConfig):
    @property
    def topic(self):
        raise LookupError("unreadable topic")

    @topic.setter
    def topic(self, value):
        pass


@pytest.mark.parametrize("side", SIDES)
@pytest.mark.parametrize("failure", ["creation", "record"])
def test_add_many_stops_at_the_first_failure_and_keeps_what_it_added(
    side, failure, standins
):
    case = SIDES[side]
    cls = getattr(standins, case["cls"])
    looked_at = []

    def items():
        for item in ["x", "y" if failure == "creation" else BrokenRecord("y"), "z"]:
            looked_at.append(item)
            yield item

    cls.fail, cls.fail_keys = RuntimeError("no session"), {"y"}
    manager = case["manager"]()
    error = RuntimeError if failure == "creation" else LookupError
    with pytest.raises(error):
        manager.add_many(items())
    assert len(looked_at) == 2
    assert manager.get_topics() == ["x"]
    assert not manager._lock.locked()


def test_publish(standins, logs):
    manager = PublisherManager()
    logs.clear()
    assert manager.publish("nope", 1) is False
    assert [(r["level"].name, r["message"]) for r in logs.records] == [
        ("WARNING", "No publisher for topic 'nope'")
    ]

    publisher = manager.add("t")
    message = {"x": 1}
    assert manager.publish("t", message) is True
    assert publisher.calls[-1] == ("publish", (message,), {})

    publisher.publish_error = ConnectionError("link down")
    logs.clear()
    with pytest.raises(ConnectionError, match="link down"):
        manager.publish("t", message)
    assert logs.messages() == []


@pytest.mark.parametrize(
    "error, goes_on",
    [(ValueError("boom"), True), (KeyboardInterrupt(), False), (SystemExit(3), False)],
)
def test_publish_all_logs_each_failure_and_goes_on(error, goes_on, standins, logs):
    manager = PublisherManager()
    first, second, third = (manager.add(t) for t in ("p1", "p2", "p3"))
    second.publish_error = error
    second.topic = "p2-field"  # the line names the publisher's own field
    logs.clear()
    if goes_on:
        assert manager.publish_all("m") is None
        assert logs.messages() == ["Error publishing to 'p2-field': boom"]
        assert logs.records[0]["level"].name == "ERROR"
    else:
        with pytest.raises(type(error)):
            manager.publish_all("m")
        assert logs.messages() == []
    published = [p.key for p in (first, second, third) if ("publish", ("m",), {}) in p.calls]
    assert published == (["p1", "p2", "p3"] if goes_on else ["p1", "p2"])


def test_empty_publisher_manager():
    manager = PublisherManager()
    assert manager.publish_all("m") is None
    assert manager.get_topics() == [] and manager.get_stats() == {}


@pytest.mark.parametrize("side", SIDES)
def test_names_and_statistics_follow_insertion_order(side, standins):
    manager = SIDES[side]["manager"]()
    for topic in ("a", "b", "c"):
        manager.add(topic)
    manager.remove("a")
    readded = manager.add("a")
    assert manager.get_topics() == ["b", "c", "a"]
    stats = manager.get_stats()
    assert list(stats) == ["b", "c", "a"]
    assert stats["a"] is readded.stats  # each object's own dictionary, unchanged
    assert manager.get_topics() is not manager.get_topics()


def test_publish_all_and_statistics_work_on_a_copy(standins, logs):
    manager = PublisherManager()
    first, second = manager.add("a"), manager.add("b")

    def change():
        first.on_publish = first.on_read = None
        manager.remove("b")
        manager.add("c")

    first.on_publish = change
    manager.publish_all("m")
    assert ("publish", ("m",), {}) in second.calls  # it was in the copy
    assert manager.get_topics() == ["a", "c"]
    assert not any(c[0] == "publish" for c in manager.get("c").calls)

    first.on_read = change
    manager.add("b")
    assert list(manager.get_stats()) == ["a", "c", "b"]


def test_subscriber_readers(standins, logs):
    manager = SubscriberManager()
    subs = {t: manager.add(t) for t in ("none", "zero", "empty", "text", "list")}
    subs["zero"].latest = 0
    subs["empty"].latest = []
    subs["text"].latest = ""
    subs["list"].latest = payload = [1, 2]
    logs.clear()

    assert manager.get_all_latest() == {"zero": 0, "empty": [], "text": "", "list": [1, 2]}
    assert list(manager.get_all_latest()) == ["zero", "empty", "text", "list"]
    assert manager.get_latest("list") is payload
    assert manager.get_latest("none") is None and manager.get_latest("absent") is None
    assert subs["list"].calls[-1] == ("get_latest", (), {})

    assert manager.wait_for_message("list", 2.5) is payload
    assert subs["list"].calls[-1] == ("wait_for_message", (2.5,), {})
    manager.wait_for_message("list")
    assert subs["list"].calls[-1] == ("wait_for_message", (5.0,), {})
    # an absent topic answers at once, whatever the time-out
    assert run_bounded(lambda: manager.wait_for_message("absent", 3600), timeout=5) is None
    assert logs.messages() == []


def test_get_all_latest_works_on_a_copy(standins):
    manager = SubscriberManager()
    first, second = manager.add("a"), manager.add("b")
    second.latest = "from b"

    def change():
        first.on_read = None
        manager.remove("b")
        manager.add("c").latest = "from c"

    first.on_read = change
    assert manager.get_all_latest() == {"b": "from b"}
    assert manager.get_topics() == ["a", "c"]
