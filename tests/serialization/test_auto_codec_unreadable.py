"""The automatic codec warns, once per type, when it writes a value as an
object stream that the library's own reader refuses: such a value reaches no
subscriber on the automatic codec."""

import datetime
import decimal
import pickle

import pytest

from tessmir import Publisher, Subscriber
from tessmir.serialization.base import deserialize_auto, serialize_auto

from waiting import until


def warnings_about(logs, type_name):
    return [m for m in logs.messages("warning") if f"Values of type '{type_name}'" in m]


_made = 0


def fresh_type(base, name):
    """A new class of this module (picklable by name): the warning is given
    once per type and process, so each test makes its own."""
    global _made
    _made += 1
    cls = type(f"{name}{_made}", (base,), {"__module__": __name__})
    globals()[cls.__name__] = cls
    return cls


class Point:
    def __init__(self, x=1):
        self.x = x


def fresh_types():
    point = fresh_type(Point, "Point")
    stamp = fresh_type(datetime.datetime, "Stamp")
    amount = fresh_type(decimal.Decimal, "Amount")
    return [
        (point(), f"{__name__}.{point.__name__}"),
        (stamp(2024, 1, 2), f"{__name__}.{stamp.__name__}"),
        (amount("1.5"), f"{__name__}.{amount.__name__}"),
    ]


def test_once_per_type_with_the_ways_out(logs):
    for value, name in fresh_types():
        first = serialize_auto(value)
        again = serialize_auto(value)
        # the bytes are those of the object stream, warning or not
        assert first == again == b"\x01" + pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
        with pytest.raises(pickle.UnpicklingError):
            deserialize_auto(first)
        (line,) = warnings_about(logs, name)
        assert "tessmir's reader refuses" in line and "is forbidden" in line
        for way_out in ("dictionary", "array", "protobuf", "serializer of your own"):
            assert way_out in line


@pytest.mark.parametrize(
    "value", [(1, 2.5, "x"), {1, 2}, frozenset({3}), 1j, bytearray(b"ab")], ids=repr
)
def test_readable_streams_are_sent_without_a_word(logs, value):
    assert deserialize_auto(serialize_auto(value)) == value
    assert logs.messages("warning") == []


def test_publish_of_an_unreadable_value_warns_once(shared_session, logs):
    (value, name), *_ = fresh_types()
    received = []
    sub = Subscriber("unreadable/topic", callback=received.append)
    pub = Publisher("unreadable/topic")
    assert until(lambda: (pub.publish({"probe": 1}), received)[1])
    for _ in range(3):
        pub.publish(value)
    assert len(warnings_about(logs, name)) == 1
    assert pub.get_stats()["publish_count"] >= 4
    pub.shutdown()
    sub.shutdown()
