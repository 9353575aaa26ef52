"""The 2D laser scan codec."""

import numpy as np
import pytest
from google.protobuf.message import DecodeError

from tessmir.serialization.lidar import deserialize_lidar_2d, serialize_lidar_2d
from tessmir.serialization.protobuf.lidar2d_pb2 import LidarScan2D


def test_round_trip():
    scan = {"ranges": np.array([1.0, 1.5, 2.0]), "angles": np.array([0.0, 0.1, 0.2]),
            "qualities": np.array([100, 150, 200]), "timestamp": 123}
    payload = serialize_lidar_2d(scan)
    msg = LidarScan2D.FromString(payload)
    assert [f.name for f, _ in msg.ListFields()] == ["ranges", "angles", "qualities", "timestamp_ns"]
    out = deserialize_lidar_2d(payload)
    assert list(out) == ["ranges", "angles", "qualities", "timestamp"]
    assert out["ranges"].dtype == np.float32 and out["ranges"].tolist() == [1.0, 1.5, 2.0]
    np.testing.assert_array_equal(out["angles"], np.array([0.0, 0.1, 0.2], np.float32))
    assert out["qualities"].dtype == np.uint8 and out["qualities"].tolist() == [100, 150, 200]
    assert out["timestamp"] == 123


def test_empty_scan():
    assert serialize_lidar_2d({"ranges": [], "angles": []}) == b""
    out = deserialize_lidar_2d(b"")
    assert list(out) == ["ranges", "angles"] and out["ranges"].dtype == np.float32
    assert out["ranges"].size == 0 and out["angles"].size == 0


def test_lengths_are_independent():
    out = deserialize_lidar_2d(serialize_lidar_2d({"ranges": [1, 2, 3, 4], "angles": [0.5]}))
    assert out["ranges"].size == 4 and out["angles"].size == 1


@pytest.mark.parametrize("qualities", [None, [], np.array([], np.uint8)])
def test_missing_qualities(qualities):
    scan = {"ranges": [1], "angles": [0], "qualities": qualities}
    assert "qualities" not in deserialize_lidar_2d(serialize_lidar_2d({"ranges": [1], "angles": [0]}))
    assert "qualities" not in deserialize_lidar_2d(serialize_lidar_2d(scan))


def test_quality_casts_and_limit():
    out = deserialize_lidar_2d(serialize_lidar_2d({"ranges": [1], "angles": [0], "qualities": np.array([1.7, 2.2])}))
    assert out["qualities"].tolist() == [1, 2]
    payload = LidarScan2D(qualities=[5, 300, 400]).SerializeToString()
    with pytest.raises(ValueError, match="300"):
        deserialize_lidar_2d(payload)


def test_metadata():
    scan = {"ranges": [1], "angles": [0], "angle_min": 0.0, "angle_increment": 0.1, "scan_time": "1.5",
            "range_max": np.float64(30)}
    out = deserialize_lidar_2d(serialize_lidar_2d(scan))
    assert list(out)[2:] == ["angle_min", "angle_increment", "scan_time", "range_max"]
    assert out["angle_min"] == 0.0 and out["angle_increment"] == 0.10000000149011612
    assert out["scan_time"] == 1.5 and out["range_max"] == 30.0
    with pytest.raises(TypeError):
        serialize_lidar_2d({"ranges": [1], "angles": [0], "angle_max": None})


def test_timestamps():
    assert deserialize_lidar_2d(serialize_lidar_2d({"ranges": [], "angles": [], "timestamp": 0}))["timestamp"] == 0
    assert "timestamp" not in deserialize_lidar_2d(serialize_lidar_2d({"ranges": [], "angles": [], "timestamp": None}))


@pytest.mark.parametrize(
    "scan, error",
    [({"angles": []}, KeyError), ({"ranges": [], "ranges2": []}, KeyError),
     ({"ranges": None, "angles": []}, TypeError), ({"ranges": ["a"], "angles": []}, TypeError),
     ({"ranges": [], "angles": [], "qualities": 5}, TypeError),
     ({"ranges": [], "angles": [], "qualities": [-1]}, ValueError),
     ({"ranges": [], "angles": [], "scan_time": "fast"}, ValueError),
     ({"ranges": [], "angles": [], "timestamp": 2**64}, ValueError)],
)
def test_bad_input(scan, error):
    with pytest.raises(error):
        serialize_lidar_2d(scan)


def test_missing_ranges_named_first():
    with pytest.raises(KeyError) as info:
        serialize_lidar_2d({})
    assert info.value.args == ("ranges",)


def test_random_payloads():
    rng = np.random.default_rng(2)
    for payload in [rng.bytes(n) for n in (1, 5, 33, 400)]:
        try:
            deserialize_lidar_2d(payload)
        except (DecodeError, ValueError):
            pass
