"""The automatic codec: kinds, type bytes, hints and the payload of each kind."""

import json
import pickle
import struct
import sys
import types

import numpy as np
import pytest
from google.protobuf.message import DecodeError

import tessmir.serialization.basic as basic
import tessmir.serialization.image.rgb as rgb
from tessmir.serialization.base import SerializationType, deserialize_auto, serialize_auto

MEMBERS = [("JSON", "json"), ("PICKLE", "pickle"), ("NUMPY", "numpy"), ("IMAGE", "image"),
           ("DEPTH", "depth"), ("IMU", "imu"), ("LIDAR_2D", "lidar_2d"), ("FLOAT", "float"),
           ("INT", "int"), ("STRING", "string"), ("BYTES", "bytes"), ("PROTOBUF", "protobuf")]


def test_kinds_are_a_text_enumeration_in_wire_order():
    assert [(m.name, m.value) for m in SerializationType] == MEMBERS
    assert SerializationType.__mro__[1:3] == (str, SerializationType.__mro__[2])
    assert issubclass(SerializationType, str) and SerializationType.JSON == "json"
    assert SerializationType.__doc__ == "Supported serialization types."


@pytest.mark.parametrize(
    "value, wire",
    [([1, 2], "005b312c20325d"), (5, "080500000000000000"), (2.5, "070000000000000440"),
     ("hi", "096869"), ("", "09"), (b"", "0a"), (True, "080100000000000000"),
     ({"k": 1}, "00" + b'{"k": 1}'.hex())],
)
def test_written_bytes(value, wire):
    assert serialize_auto(value).hex() == wire


@pytest.mark.parametrize(
    "value, kind",
    [({"a": [1, 2.5, None]}, 0), ([1, "x"], 0), ((1, 2), 1), ({1, 2}, 1), (bytearray(b"ab"), 1),
     (np.int64(7), 1), (np.float32(1.5), 1), (1 + 2j, 1), (np.float64(1.25), 7), (-(2**63), 8),
     (False, 8), ("Grüße", 9), (b"\x00\xff", 10),
     (np.zeros((4, 5), np.float32), 2), (np.zeros(7, np.uint8), 2), (np.zeros((2, 2, 2, 2), np.uint8), 2),
     (np.zeros((48, 64, 3), np.uint8), 3), (np.zeros((48, 64), np.uint8), 3)],
)
def test_detection_and_round_trip(value, kind):
    payload = serialize_auto(value)
    assert payload[0] == kind
    out = deserialize_auto(payload)
    if isinstance(value, np.ndarray):
        assert out.shape == value.shape and (out == value).all()
    elif kind == 0:
        assert out == json.loads(json.dumps(value))
    else:
        assert out == value and (kind != 8 or type(out) is int)


def test_none_and_empty():
    assert serialize_auto(None) == b"" == serialize_auto(None, SerializationType.JSON)
    assert deserialize_auto(b"") is None and deserialize_auto(None) is None
    assert deserialize_auto(bytearray()) is None
    with pytest.raises(TypeError):
        deserialize_auto(5)  # true, but has no length


def test_hints():
    data = {"a": 1.5}
    assert serialize_auto(data, "json") == serialize_auto(data, SerializationType.JSON) == serialize_auto(data)
    assert serialize_auto(data, "") == serialize_auto(data)  # false hint: no hint
    with pytest.raises(ValueError, match="^'JSON' is not in list$"):
        serialize_auto(data, "JSON")
    with pytest.raises(ValueError, match=r"^\[1\] is not in list$"):
        serialize_auto(data, [1])
    imu = serialize_auto(data, SerializationType.IMU)
    assert imu[0] == 5 and imu[1:] == basic.serialize_pickle(data)
    assert deserialize_auto(imu) == data
    for kind in ("depth", "lidar_2d", "protobuf", "pickle"):
        assert deserialize_auto(serialize_auto([1, 2], kind)) == [1, 2]
    assert serialize_auto(3, "float") == b"\x07" + struct.pack("=d", 3.0)
    with pytest.raises(struct.error):
        serialize_auto(2.5, "int")
    with pytest.raises(AttributeError):
        serialize_auto(5, "string")
    assert serialize_auto(bytearray(b"ab"), "bytes") == b"\x0aab"
    with pytest.raises(TypeError):
        serialize_auto("ab", "bytes")


def test_timestamped_image_needs_the_image_hint():
    frame = {"data": np.zeros((16, 16, 3), np.uint8), "timestamp": 11}
    with pytest.raises(TypeError):
        serialize_auto(frame)
    out = deserialize_auto(serialize_auto(frame, SerializationType.IMAGE))
    assert out["timestamp"] == 11 and out["data"].shape == (16, 16, 3)


def test_image_kind_goes_through_the_image_codec():
    y, x = np.mgrid[0:48, 0:64]
    img = np.stack([(x * 3 + c * 20) % 256 for c in range(3)], -1).astype(np.uint8)
    payload = serialize_auto(img)
    assert payload[1:] == rgb.serialize_image(img)
    out = deserialize_auto(payload)
    assert out.shape == img.shape and np.abs(out.astype(int) - img).mean() < 4
    assert deserialize_auto(serialize_auto(img[..., :1])).shape == (48, 64)
    with pytest.raises(ValueError, match="Unsupported image shape"):
        serialize_auto(np.zeros((8, 8, 4), np.uint8))


def test_codecs_are_looked_up_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(basic, "serialize_int", lambda v: calls.append(v) or b"I")
    monkeypatch.setattr(basic, "deserialize_int", lambda b: ("int", bytes(b)))
    monkeypatch.setattr(rgb, "serialize_image", lambda v: b"IMG")
    monkeypatch.setattr(rgb, "deserialize_image", lambda b: ("img", bytes(b)))
    assert serialize_auto(42) == b"\x08I" and calls == [42]
    assert deserialize_auto(b"\x08xyz") == ("int", b"xyz")
    assert serialize_auto(np.zeros((2, 2), np.uint8)) == b"\x03IMG"
    assert deserialize_auto(b"\x03abc") == ("img", b"abc")


def test_codec_modules_load_on_first_call():
    code = (
        "import sys, tessmir.serialization.base as b\n"
        "print(b.deserialize_auto(b.serialize_auto(1)))\n"
        "print('tessmir.serialization.image.rgb' in sys.modules)\n"
    )
    import subprocess

    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1", "True"]


@pytest.mark.parametrize(
    "payload, error",
    [(b"\x0c", IndexError), (b"\xff\x00", IndexError), (b"\x07abc", struct.error),
     (b"\x08" + bytes(9), struct.error), (b"\x00\xff\xfe", UnicodeDecodeError),
     (b"\x00{not json", json.JSONDecodeError), (b"\x09\xc3", UnicodeDecodeError),
     (b"\x01garbage", pickle.UnpicklingError), (b"\x02\x00\x01", ValueError),
     (b"\x03\x22\x03abc", ValueError)],
)
def test_bad_payloads_raise_the_kind_error(payload, error):
    with pytest.raises(error):
        deserialize_auto(payload)


def test_foreign_bytes():
    assert deserialize_auto(b"\x0apayload") == b"payload"
    assert deserialize_auto(b"\x0a") == b""
    assert deserialize_auto(bytearray(b"\x09hi")) == "hi"


class LongBytes(bytes):
    """A byte string that reports more bytes than it holds."""

    def __len__(self):
        return 1 << 20


@pytest.mark.parametrize(
    "payload, expected",
    [(b"\x0apayload", b"payload"), (b"\x09hi", "hi"), (b"\x08" + struct.pack("=q", 5), 5),
     (serialize_auto(np.arange(3)), [0, 1, 2])],
)
def test_a_bytes_subclass_is_read_no_further_than_its_bytes(payload, expected):
    out = deserialize_auto(LongBytes(payload))
    assert (out.tolist() if isinstance(out, np.ndarray) else out) == expected


# What deserialize_auto raises for bytes that do not suit the kind their type
# byte names.
STREAM_ERRORS = (pickle.UnpicklingError, EOFError)
KIND_ERRORS = {
    SerializationType.JSON: (UnicodeDecodeError, json.JSONDecodeError),
    SerializationType.PICKLE: STREAM_ERRORS,
    SerializationType.NUMPY: (ValueError,),
    SerializationType.IMAGE: (DecodeError, ValueError),  # the message, then the picture in it
    SerializationType.DEPTH: STREAM_ERRORS,  # hinted kinds travel as object streams
    SerializationType.IMU: STREAM_ERRORS,
    SerializationType.LIDAR_2D: STREAM_ERRORS,
    SerializationType.FLOAT: (struct.error,),
    SerializationType.INT: (struct.error,),
    SerializationType.STRING: (UnicodeDecodeError,),
    SerializationType.BYTES: (),  # any bytes are a payload of bytes
    SerializationType.PROTOBUF: STREAM_ERRORS,
}


def decode_errors(data):
    """The errors deserialize_auto(data) may raise: its kind's, or IndexError past the kinds."""
    kinds = list(SerializationType)
    return KIND_ERRORS[kinds[data[0]]] if data[0] < len(kinds) else (IndexError,)


def test_random_payloads_never_crash():
    rng = np.random.default_rng(5)
    for n in range(300):
        data = rng.bytes(int(rng.integers(1, 64)))
        try:
            deserialize_auto(data)
        except decode_errors(data):
            pass


# ---- codecs and modules replaced between calls ------------------------------------
#
# Each test warms the codec up first, so that a lookup kept from one call to
# the next would be used if nothing noticed the change.

REPLACEABLE = [
    # module, codec, value or payload, the type byte that a stand-in serializer's output follows
    ("tessmir.serialization.basic", "serialize_int", 5, b"\x08"),
    ("tessmir.serialization.basic", "serialize_float", 2.5, b"\x07"),
    ("tessmir.serialization.basic", "serialize_string", "hi", b"\x09"),
    ("tessmir.serialization.basic", "serialize_json", {"k": 1}, b"\x00"),
    ("tessmir.serialization.basic", "serialize_pickle", (1, 2), b"\x01"),
    ("tessmir.serialization.numpy_serializer", "serialize_numpy", np.zeros(3), b"\x02"),
    ("tessmir.serialization.image.rgb", "serialize_image", np.zeros((2, 2), np.uint8), b"\x03"),
    ("tessmir.serialization.basic", "deserialize_int", b"\x08" + bytes(8), ""),
    ("tessmir.serialization.basic", "deserialize_float", b"\x07" + bytes(8), ""),
    ("tessmir.serialization.basic", "deserialize_string", b"\x09hi", ""),
    ("tessmir.serialization.basic", "deserialize_json", b"\x00[1]", ""),
    ("tessmir.serialization.basic", "deserialize_pickle", serialize_auto((1, 2)), ""),
    ("tessmir.serialization.numpy_serializer", "deserialize_numpy", serialize_auto(np.zeros(3)), ""),
    ("tessmir.serialization.image.rgb", "deserialize_image",
     serialize_auto(np.zeros((8, 8), np.uint8)), ""),
]


def run_codec(name, value):
    """serialize_auto or deserialize_auto, as `name` belongs to the one or the other."""
    out = (deserialize_auto if name.startswith("de") else serialize_auto)(value)
    return out.tolist() if isinstance(out, np.ndarray) else out


def stand_in(name, mark):
    """A codec standing in for `name` that returns `mark` (as bytes for a serializer)."""
    result = mark if name.startswith("de") else mark.encode()
    return lambda data: result


@pytest.mark.parametrize("module_name, name, value, prefix", REPLACEABLE)
def test_a_codec_replaced_in_its_module_is_used_by_the_next_call(module_name, name, value, prefix,
                                                                 monkeypatch):
    module = sys.modules[module_name]
    before = run_codec(name, value)
    assert run_codec(name, value) == before
    monkeypatch.setattr(module, name, stand_in(name, "R"))
    assert run_codec(name, value) == prefix + stand_in(name, "R")(None)
    monkeypatch.undo()
    assert run_codec(name, value) == before


@pytest.mark.parametrize("module_name, name, value, prefix", REPLACEABLE)
def test_a_module_replaced_in_sys_modules_is_used_by_the_next_call(module_name, name, value, prefix,
                                                                    monkeypatch):
    before = run_codec(name, value)
    substitute = types.ModuleType(module_name)
    setattr(substitute, name, stand_in(name, "R"))
    monkeypatch.setitem(sys.modules, module_name, substitute)
    assert run_codec(name, value) == prefix + stand_in(name, "R")(None)
    # and what the substitute's namespace holds from then on
    setattr(substitute, name, stand_in(name, "S"))
    assert run_codec(name, value) == prefix + stand_in(name, "S")(None)
    monkeypatch.undo()
    assert run_codec(name, value) == before


def test_stand_ins_that_are_not_plain_modules_are_asked_on_every_call(monkeypatch):
    class Computed(types.ModuleType):
        serialize_int = property(lambda self: self.answers.pop(0))

    basic_name = "tessmir.serialization.basic"
    assert serialize_auto(5) == serialize_auto(5)
    # a class whose attributes are computed, in place of the module
    answers = [lambda v: b"1", lambda v: b"2"]
    namespace = types.SimpleNamespace(serialize_int=None)
    monkeypatch.setitem(sys.modules, basic_name, namespace)
    for answer in answers:
        namespace.serialize_int = answer
        assert serialize_auto(5) == b"\x08" + answer(5)
    monkeypatch.undo()

    # the module itself, its class switched to one that computes the codec
    monkeypatch.setattr(basic, "__class__", Computed)
    basic.answers = [lambda v: b"3", lambda v: b"4"]
    assert serialize_auto(5) == b"\x083" and serialize_auto(5) == b"\x084"
    monkeypatch.undo()
    del basic.answers
    assert serialize_auto(5) == b"\x08\x05" + bytes(7)


def test_a_module_removed_from_sys_modules_is_imported_again(monkeypatch):
    name = "tessmir.serialization.numpy_serializer"
    assert deserialize_auto(serialize_auto(np.arange(3))).tolist() == [0, 1, 2]
    monkeypatch.delitem(sys.modules, name)
    assert deserialize_auto(serialize_auto(np.arange(3))).tolist() == [0, 1, 2]
    assert name in sys.modules
    monkeypatch.undo()  # the original module back
    monkeypatch.setattr(sys.modules[name], "serialize_numpy", lambda a: b"N")
    assert serialize_auto(np.arange(3)) == b"\x02N"


@pytest.mark.parametrize(
    "module_name, name, call",
    [("tessmir.serialization.basic", "serialize_int", lambda: serialize_auto(5)),
     ("tessmir.serialization.basic", "deserialize_string", lambda: deserialize_auto(b"\x09hi")),
     ("tessmir.serialization.image.rgb", "serialize_image",
      lambda: serialize_auto(np.zeros((2, 2), np.uint8)))],
)
def test_a_missing_codec_fails_the_next_call_with_import_error(module_name, name, call, monkeypatch):
    before = call()
    monkeypatch.delattr(sys.modules[module_name], name)
    with pytest.raises(ImportError, match=f"^cannot import name '{name}' from '{module_name}'$"):
        call()
    monkeypatch.undo()
    assert call() == before
