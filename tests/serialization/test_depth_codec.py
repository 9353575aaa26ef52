"""The depth codec: DepthImage messages written and read."""

import math

import numpy as np
import pytest
from google.protobuf.message import DecodeError

from tessmir.serialization.image import deserialize_depth, serialize_depth
from tessmir.serialization.protobuf.image_pb2 import DepthImage


def test_png_defaults_store_millimetres():
    depth = np.array([[1.2345, 70.0, -1.0], [np.nan, np.inf, -np.inf]], np.float32)
    payload = serialize_depth(depth)
    msg = DepthImage.FromString(payload)
    assert (msg.height, msg.width, msg.scale, msg.encoding) == (2, 3, 1000.0, "png")
    assert not msg.HasField("timestamp_ns")
    out = deserialize_depth(payload)
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, np.array([[1.234, 65.535, 0], [0, 0, 0]], np.float32))


def test_integer_input_is_taken_as_metres():
    out = deserialize_depth(serialize_depth(np.array([[1500]], np.uint16)))
    assert out.tolist() == [[np.float32(65.535)]]


def test_scale_is_stored_as_float32():
    msg = DepthImage.FromString(serialize_depth(np.ones((2, 2)), depth_scale=0.1))
    assert msg.scale == np.float32(0.1)


def test_tiff_is_exact_and_ignores_scale():
    depth = np.array([[-2.5, 0.001, 123.456], [np.nan, 7.0, 1e39]])
    with np.errstate(over="ignore"):  # 1e39 does not fit a float32
        payload = serialize_depth(depth, depth_scale=5.0, encoding="tiff")
    msg = DepthImage.FromString(payload)
    assert (msg.scale, msg.encoding) == (1.0, "tiff")
    expected = np.array([[-2.5, 0.001, 123.456], [0, 7.0, 0]], np.float32)  # 1e39 -> inf -> 0
    np.testing.assert_array_equal(deserialize_depth(payload), expected)
    msg.scale = 42.0
    np.testing.assert_array_equal(deserialize_depth(msg.SerializeToString()), expected)


def test_encoding_is_checked_exactly():
    with pytest.raises(ValueError, match="^Unsupported encoding: PNG$"):
        serialize_depth(np.zeros((2, 2)), encoding="PNG")


def test_reading_rules(logs):
    png = DepthImage.FromString(serialize_depth(np.full((2, 2), 0.5, np.float32)))
    bare = DepthImage(height=2, width=2, scale=1000.0, data=png.data)
    np.testing.assert_array_equal(deserialize_depth(bare.SerializeToString()), np.full((2, 2), 0.5, np.float32))
    assert logs.records == []
    bare.encoding = "raw"
    bare.scale = 100.0
    np.testing.assert_array_equal(deserialize_depth(bare.SerializeToString()), np.full((2, 2), 5.0, np.float32))
    assert logs.messages("WARNING") == ["Unknown encoding 'raw', trying PNG"]
    logs.clear()
    no_scale = DepthImage(height=2, width=2, data=png.data, encoding="png")
    with np.errstate(all="ignore"):
        out = deserialize_depth(no_scale.SerializeToString())
    assert np.isinf(out).all()
    zeros = DepthImage.FromString(serialize_depth(np.zeros((2, 2)), depth_scale=0))
    assert np.isnan(deserialize_depth(zeros.SerializeToString())).all()


def test_size_check_compares_every_dimension(logs):
    import cv2

    colour = cv2.imencode(".png", np.zeros((2, 3, 3), np.uint16))[1].tobytes()
    msg = DepthImage(height=2, width=3, scale=1.0, data=colour, encoding="png")
    assert deserialize_depth(msg.SerializeToString()).shape == (2, 3, 3)
    assert logs.messages("WARNING") == ["Depth size mismatch: expected (2, 3), got (2, 3, 3)"]


def test_timestamps():
    out = deserialize_depth(serialize_depth({"data": np.ones((2, 2)), "timestamp": 0}))
    assert list(out) == ["data", "timestamp"] and out["timestamp"] == 0
    assert isinstance(deserialize_depth(serialize_depth({"data": np.ones((2, 2)), "timestamp": None})), np.ndarray)
    with pytest.raises(ValueError):
        serialize_depth({"data": np.ones((2, 2)), "timestamp": -5})


@pytest.mark.parametrize(
    "value, error",
    [({"timestamp": 3}, ValueError), ([1.0, 2.0], ValueError), (np.array(["x"]), ValueError),
     (np.zeros(4, np.float32), IndexError)],
)
def test_bad_input(value, error):
    with pytest.raises(error):
        serialize_depth(value)


def test_undecodable_payloads_raise():
    with pytest.raises(ValueError, match="^Failed to decode PNG depth data$"):
        deserialize_depth(DepthImage(data=b"nope", scale=1.0).SerializeToString())
    with pytest.raises(ValueError, match="^Failed to decode TIFF depth data$"):
        deserialize_depth(DepthImage(data=b"nope", encoding="tiff").SerializeToString())
    rng = np.random.default_rng(3)
    good = serialize_depth(rng.random((120, 160)).astype(np.float32) * 5)
    msg = DepthImage.FromString(good)
    cases = [b"", rng.bytes(64), good[: len(good) // 2]]
    for n in (8, 40, len(msg.data) // 2):
        cut = DepthImage()
        cut.CopyFrom(msg)
        cut.data = msg.data[:n]
        cases.append(cut.SerializeToString())
    for payload in cases:
        try:
            out = deserialize_depth(payload)
        except (ValueError, DecodeError):
            continue
        assert isinstance(out, np.ndarray)
