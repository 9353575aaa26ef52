"""The inertial sample codec."""

import numpy as np
import pytest
from google.protobuf.message import DecodeError

from tessmir.serialization.imu import deserialize_imu, serialize_imu
from tessmir.serialization.protobuf.imu_pb2 import IMUData

EMPTY = bytes.fromhex("0a0c" + "00" * 12 + "120c" + "00" * 12 + "1a10" + "0000803f" + "00" * 12)


def test_empty_sample_defaults():
    assert serialize_imu({}) == EMPTY and len(EMPTY) == 46
    out = deserialize_imu(EMPTY)
    assert list(out) == ["acc", "gyro", "quat"]
    for key, expected in (("acc", [0, 0, 0]), ("gyro", [0, 0, 0]), ("quat", [1, 0, 0, 0])):
        assert out[key].dtype == np.float32 and out[key].tolist() == expected


def test_round_trip_with_every_key():
    sample = {
        "acc": np.array([0.1, -9.8, 3.0]),
        "gyro": (0.01, 0.02, 0.03),
        "quat": [0.7, 0.1, 0.2, 0.3],
        "mag": np.array([30.0, -5.0, 12.5], np.float32),
        "timestamp": 1_700_000_000_123_456_789,
        "ignored": "x",
    }
    out = deserialize_imu(serialize_imu(sample))
    assert list(out) == ["acc", "gyro", "quat", "mag", "timestamp"]
    np.testing.assert_array_equal(out["acc"], np.array([0.1, -9.8, 3.0], np.float32))
    np.testing.assert_array_equal(out["quat"], np.array([0.7, 0.1, 0.2, 0.3], np.float32))
    assert out["timestamp"] == 1_700_000_000_123_456_789
    assert float(out["acc"][1]) == pytest.approx(-9.800000190734863, abs=0)


def test_short_key_wins_and_alternatives():
    msg = IMUData.FromString(serialize_imu({"acc": [1, 2, 3], "acceleration": [4, 5, 6],
                                            "angular_velocity": [7, 8, 9],
                                            "orientation": [0, 0, 0, 1],
                                            "magnetometer": [1, 1, 1]}))
    assert list(msg.acc) == [1, 2, 3] and list(msg.gyro) == [7, 8, 9]
    assert list(msg.quat) == [0, 0, 0, 1] and list(msg.mag) == [1, 1, 1]
    with pytest.raises(TypeError):
        serialize_imu({"acc": None, "acceleration": [1, 2, 3]})


def test_vector_lengths_are_not_checked():
    out = deserialize_imu(serialize_imu({"acc": [1, 2]}))
    assert out["acc"].tolist() == [0, 0, 0]
    msg = IMUData.FromString(serialize_imu({"acc": [1, 2, 3, 4, 5]}))
    assert len(msg.acc) == 5
    assert deserialize_imu(msg.SerializeToString())["acc"].tolist() == [1, 2, 3]
    two_mag = IMUData(mag=[1.0, 2.0]).SerializeToString()
    assert "mag" not in deserialize_imu(two_mag)


def test_magnetometer_rules():
    assert "mag" not in deserialize_imu(serialize_imu({"mag": np.zeros(3)}))
    assert deserialize_imu(serialize_imu({"mag": [0.0, 0.0, 0.0]}))["mag"].tolist() == [0, 0, 0]
    assert "mag" in deserialize_imu(serialize_imu({"mag": np.array([0.0, np.nan, 0.0])}))
    assert "mag" not in deserialize_imu(serialize_imu({"mag": None}))


def test_timestamps():
    assert deserialize_imu(serialize_imu({"timestamp": 0}))["timestamp"] == 0
    assert deserialize_imu(serialize_imu({"timestamp": 12.9}))["timestamp"] == 12
    assert "timestamp" not in deserialize_imu(serialize_imu({"timestamp": None}))
    with pytest.raises(ValueError):
        serialize_imu({"timestamp": -1})


@pytest.mark.parametrize(
    "value, error",
    [([1, 2], AttributeError), ({"acc": 5}, TypeError), ({"acc": ["a", "b", "c"]}, TypeError),
     ({"timestamp": "soon"}, ValueError), ({"gyro": np.zeros((2, 3))}, TypeError)],
)
def test_bad_input(value, error):
    with pytest.raises(error):
        serialize_imu(value)


def test_random_payloads():
    rng = np.random.default_rng(1)
    for payload in [rng.bytes(n) for n in (1, 3, 17, 200)] + [EMPTY[:n] for n in (1, 2, 13, 45)]:
        try:
            out = deserialize_imu(payload)
        except DecodeError:
            continue
        assert set(out) <= {"acc", "gyro", "quat", "mag", "timestamp"}
