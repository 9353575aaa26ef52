"""Basic codecs: JSON, object stream, 8-byte numbers and text. The reading of
object streams is tested in test_object_stream_reader.py."""

import json
import math
import pickle
import struct
import threading

import numpy as np
import pytest

from tessmir.serialization import basic
from tessmir.serialization.basic import (
    deserialize_float,
    deserialize_int,
    deserialize_json,
    deserialize_string,
    serialize_float,
    serialize_int,
    serialize_json,
    serialize_pickle,
    serialize_string,
)


def raised(fn, *args):
    """The exception fn(*args) raises (type and text), for comparing with the facility's own."""
    with pytest.raises(Exception) as info:
        fn(*args)
    return type(info.value), str(info.value)


# ---- JSON ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, payload",
    [
        ([1, 2], b"[1, 2]"),
        ({"a": 1}, b'{"a": 1}'),
        ("é", b'"\\u00e9"'),
        ("😀", b'"\\ud83d\\ude00"'),
        (float("nan"), b"NaN"),
        ([float("inf"), -float("inf")], b"[Infinity, -Infinity]"),
        ({1: "x", None: 2, False: 3, 1.5: 4}, b'{"1": "x", "null": 2, "false": 3, "1.5": 4}'),
        ((1, "b", None), b'[1, "b", null]'),
        ({"z": 1, "a": 2}, b'{"z": 1, "a": 2}'),
    ],
)
def test_json_writes_the_json_modules_text(value, payload):
    assert serialize_json(value) == payload == json.dumps(value).encode()


def test_json_reads_back_plain_values():
    assert deserialize_json(serialize_json({1: (2, 3)})) == {"1": [2, 3]}
    assert math.isnan(deserialize_json(b"NaN"))
    assert deserialize_json(b'{"a": 1, "a": 2}') == {"a": 2}
    assert deserialize_json(bytearray(b"[1.5, 2]")) == [1.5, 2]


@pytest.mark.parametrize(
    "fn, arg, error",
    [
        (serialize_json, {1, 2}, TypeError),
        (serialize_json, b"x", TypeError),
        (serialize_json, {(1, 2): 3}, TypeError),
        (deserialize_json, b"\xff", UnicodeDecodeError),
        (deserialize_json, b"[1,", json.JSONDecodeError),
        (deserialize_json, b"1 2", json.JSONDecodeError),
        (deserialize_json, b"", json.JSONDecodeError),
        (deserialize_json, "[1]", AttributeError),
    ],
)
def test_json_errors_are_the_facilities(fn, arg, error):
    with pytest.raises(error):
        fn(arg)


def test_json_refuses_circular_references():
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference"):
        serialize_json(loop)


def test_json_module_is_looked_up_at_call_time(monkeypatch):
    class FakeJson:
        dumps = staticmethod(lambda value: "fake")
        loads = staticmethod(lambda text: ("loaded", text))

    monkeypatch.setattr(basic, "json", FakeJson)
    assert serialize_json(1) == b"fake"
    assert deserialize_json(b"x") == ("loaded", "x")


# ---- numbers -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, payload",
    [(2.5, "0000000000000440"), (1, "000000000000f03f"), (np.float32(0.5), "000000000000e03f"), (-0.0, "0000000000000080")],
)
def test_float_payload(value, payload):
    assert serialize_float(value).hex() == payload


@pytest.mark.parametrize("value", [0.0, -1.5, 1e308, 5e-324, float("inf"), float("nan"), math.pi])
def test_float_round_trips_bit_for_bit(value):
    data = serialize_float(value)
    assert data == struct.pack("=d", value)
    assert struct.pack("=d", deserialize_float(data)) == data
    assert type(deserialize_float(data)) is float


@pytest.mark.parametrize(
    "value, payload",
    [
        (5, "0500000000000000"),
        (-1, "ffffffffffffffff"),
        (True, "0100000000000000"),
        (2**63 - 1, "ffffffffffffff7f"),
        (-(2**63), "0000000000000080"),
        (np.int64(-2), "feffffffffffffff"),
        (np.uint8(7), "0700000000000000"),
    ],
)
def test_int_payload(value, payload):
    data = serialize_int(value)
    assert data.hex() == payload
    assert deserialize_int(data) == int(value) and type(deserialize_int(data)) is int


@pytest.mark.parametrize(
    "fn, arg, fmt",
    [
        (serialize_int, 2**63, "=q"),
        (serialize_int, -(2**63) - 1, "=q"),
        (serialize_int, 1.5, "=q"),
        (serialize_int, "1", "=q"),
        (serialize_float, "x", "=d"),
        (serialize_float, 10**400, "=d"),
        (serialize_float, None, "=d"),
    ],
)
def test_packing_errors_are_structs(fn, arg, fmt):
    assert raised(fn, arg) == raised(struct.pack, fmt, arg)
    assert raised(fn, arg)[0] is struct.error


@pytest.mark.parametrize("fn, fmt", [(deserialize_float, "=d"), (deserialize_int, "=q")])
@pytest.mark.parametrize("data", [b"", b"1234567", b"123456789", bytearray(7), "12345678"])
def test_unpacking_errors_are_structs(fn, fmt, data):
    assert raised(fn, data) == raised(struct.unpack, fmt, data)


def test_numbers_read_any_bytes_like_input():
    assert deserialize_float(bytearray(struct.pack("=d", 2.5))) == 2.5
    assert deserialize_int(memoryview(struct.pack("=q", -7))) == -7


# ---- text -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, encoding",
    [("héllo", "utf-8"), ("", "utf-8"), ("héllo", "latin-1"), ("ab", "utf-16"), ("\u20ac", "cp1252")],
)
def test_text_round_trips_in_any_encoding(text, encoding):
    data = serialize_string(text, encoding)
    assert data == text.encode(encoding)
    assert deserialize_string(data, encoding) == text


def test_text_defaults_to_utf8_and_keywords_work():
    assert serialize_string("é") == b"\xc3\xa9"
    assert deserialize_string(data=b"\xc3\xa9", encoding="utf-8") == "é"
    assert deserialize_string(b"") == ""


@pytest.mark.parametrize(
    "fn, args, error",
    [
        (serialize_string, ("x", "no-such-codec"), LookupError),
        (serialize_string, ("é", "ascii"), UnicodeEncodeError),
        (serialize_string, ("\ud800",), UnicodeEncodeError),
        (deserialize_string, (b"\xff",), UnicodeDecodeError),
        (deserialize_string, (b"x", "no-such-codec"), LookupError),
        (serialize_string, (5,), AttributeError),
        (deserialize_string, ("text",), AttributeError),
    ],
)
def test_text_errors_are_the_codecs(fn, args, error):
    with pytest.raises(error):
        fn(*args)


# ---- object stream: writing --------------------------------------------------------------


def test_pickle_writes_the_highest_protocol():
    value = {"a": (1, 2.5), "b": [None, True]}
    assert serialize_pickle(value) == pickle.dumps(value, pickle.HIGHEST_PROTOCOL)
    with pytest.raises(TypeError):
        serialize_pickle(threading.Lock())
