"""Generic protobuf codecs: any message, alone or behind a one-byte type id."""

import random

import pytest
from google.protobuf import struct_pb2, timestamp_pb2, wrappers_pb2
from google.protobuf.message import DecodeError

from tessmir.serialization.protobuf_generic import (
    deserialize_protobuf,
    deserialize_protobuf_with_type,
    serialize_protobuf,
    serialize_protobuf_with_type,
)


def stamp(seconds=1_700_000_000, nanos=42):
    return timestamp_pb2.Timestamp(seconds=seconds, nanos=nanos)


def test_payload_is_the_wire_encoding():
    message = stamp()
    assert serialize_protobuf(message) == message.SerializeToString()
    result = deserialize_protobuf(serialize_protobuf(message), timestamp_pb2.Timestamp)
    assert type(result) is timestamp_pb2.Timestamp and result == message


def test_messages_are_recognised_by_what_they_do():
    class Fake:
        def SerializeToString(self):
            return b"fake"

        def ParseFromString(self, data):
            self.data = data
            return 123  # the result is ignored

    assert serialize_protobuf(Fake()) == b"fake"
    parsed = deserialize_protobuf(b"xyz", Fake)
    assert type(parsed) is Fake and parsed.data == b"xyz"
    made = deserialize_protobuf(b"abc", lambda: Fake())  # any callable making a message
    assert made.data == b"abc"


def test_serialize_refuses_objects_without_serialize_to_string():
    with pytest.raises(AttributeError) as info:
        serialize_protobuf(42)
    assert str(info.value) == "Object <class 'int'> is not a protobuf message"

    class Broken:
        @property
        def SerializeToString(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):  # only AttributeError means "absent"
        serialize_protobuf(Broken())


def test_deserialize_checks_the_message_class():
    with pytest.raises(TypeError) as info:
        deserialize_protobuf(b"", 5)
    assert str(info.value) == "message_type must be a protobuf message class, got <class 'int'>"
    with pytest.raises(TypeError) as info:
        deserialize_protobuf(b"", dict)
    assert str(info.value) == "<class 'dict'> is not a valid protobuf message class"
    with pytest.raises(DecodeError):
        deserialize_protobuf(b"\xff\xff\xff", timestamp_pb2.Timestamp)


@pytest.mark.parametrize("type_id", [0, 1, 200, 255, True])
def test_typed_payload_round_trips(type_id):
    message = struct_pb2.Value(string_value="hello")
    data = serialize_protobuf_with_type(message, type_id)
    assert data[0] == int(type_id) and data[1:] == serialize_protobuf(message)
    result = deserialize_protobuf_with_type(data, {int(type_id): struct_pb2.Value, 7: timestamp_pb2.Timestamp})
    assert result == message


@pytest.mark.parametrize("type_id", [256, -1, 1000])
def test_typed_payload_refuses_ids_out_of_range(type_id):
    with pytest.raises(ValueError) as info:
        serialize_protobuf_with_type(stamp(), type_id)
    assert str(info.value) == f"type_id must be 0-255, got {type_id}"


def test_typed_payload_type_id_errors_of_the_facilities():
    with pytest.raises(TypeError):
        serialize_protobuf_with_type(stamp(), "3")  # not comparable with integers
    with pytest.raises(TypeError):
        serialize_protobuf_with_type(stamp(), 3.0)  # in range, but bytes([3.0]) fails
    with pytest.raises(AttributeError, match="is not a protobuf message"):
        serialize_protobuf_with_type(object(), 3)


def test_typed_payload_reader_errors_in_order():
    with pytest.raises(ValueError, match="^Cannot deserialize empty data$"):
        deserialize_protobuf_with_type(b"", {})
    with pytest.raises(ValueError) as info:
        deserialize_protobuf_with_type(b"\x07abc", {1: timestamp_pb2.Timestamp, 2: struct_pb2.Value})
    assert str(info.value) == "Unknown type ID: 7. Available: [1, 2]"
    with pytest.raises(ValueError, match="Unknown type ID: 1"):
        deserialize_protobuf_with_type(b"\x01", {"1": timestamp_pb2.Timestamp})
    with pytest.raises(TypeError, match="is not a valid protobuf message class"):
        deserialize_protobuf_with_type(b"\x01", {1: list})


def test_a_single_type_byte_gives_a_default_message():
    result = deserialize_protobuf_with_type(b"\x03", {3: wrappers_pb2.Int64Value})
    assert result == wrappers_pb2.Int64Value() and result.value == 0


def test_readers_survive_truncated_and_random_bytes():
    types = {1: timestamp_pb2.Timestamp, 2: struct_pb2.Struct}
    payload = serialize_protobuf_with_type(struct_pb2.Struct(fields={"a": struct_pb2.Value(number_value=1.5)}), 2)
    rng = random.Random(7)
    samples = [payload[:end] for end in range(len(payload))]
    samples += [bytes(rng.randrange(256) for _ in range(rng.randrange(30))) for _ in range(2000)]
    for data in samples:
        try:
            deserialize_protobuf_with_type(data, types)
        except (ValueError, DecodeError):
            pass
