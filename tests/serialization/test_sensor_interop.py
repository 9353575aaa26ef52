"""The sensor payloads as an external interface.

The messages are described here by hand from the schema tables (not from the
project's .proto files or message modules) and the pictures are read and
written with another JPEG/PNG implementation (opencv-python).
"""

import cv2
import numpy as np
import pytest
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

from tessmir.serialization.image import deserialize_depth, deserialize_image, serialize_depth, serialize_image
from tessmir.serialization.imu import deserialize_imu, serialize_imu
from tessmir.serialization.lidar import deserialize_lidar_2d, serialize_lidar_2d

F = descriptor_pb2.FieldDescriptorProto


def add_message(file, name, fields):
    msg = file.message_type.add(name=name)
    oneofs = 0
    for number, (field_name, kind, label, explicit) in enumerate(fields, start=1):
        f = msg.field.add(name=field_name, number=number, type=kind, label=label)
        if label == F.LABEL_REPEATED:
            f.options.packed = True
        if explicit:
            msg.oneof_decl.add(name="_" + field_name)
            f.oneof_index = oneofs
            f.proto3_optional = True
            oneofs += 1
    return msg


@pytest.fixture(scope="module")
def classes():
    file = descriptor_pb2.FileDescriptorProto(name="hand_written.proto", package="peer", syntax="proto3")
    one, rep = F.LABEL_OPTIONAL, F.LABEL_REPEATED
    rgb = add_message(file, "RGBImage", [
        ("type", F.TYPE_ENUM, one, False), ("height", F.TYPE_UINT32, one, False),
        ("width", F.TYPE_UINT32, one, False), ("data", F.TYPE_BYTES, one, False),
        ("timestamp_ns", F.TYPE_UINT64, one, True), ("encoding", F.TYPE_STRING, one, True)])
    rgb.field[0].type_name = ".peer.RGBImage.ImageType"
    enum = rgb.enum_type.add(name="ImageType")
    enum.value.add(name="RGB", number=0)
    enum.value.add(name="GRAYSCALE", number=1)
    add_message(file, "DepthImage", [
        ("height", F.TYPE_UINT32, one, False), ("width", F.TYPE_UINT32, one, False),
        ("scale", F.TYPE_FLOAT, one, False), ("data", F.TYPE_BYTES, one, False),
        ("timestamp_ns", F.TYPE_UINT64, one, True), ("encoding", F.TYPE_STRING, one, True)])
    add_message(file, "IMUData", [
        ("acc", F.TYPE_FLOAT, rep, False), ("gyro", F.TYPE_FLOAT, rep, False),
        ("quat", F.TYPE_FLOAT, rep, False), ("mag", F.TYPE_FLOAT, rep, False),
        ("timestamp_ns", F.TYPE_UINT64, one, True)])
    add_message(file, "LidarScan2D", [
        ("ranges", F.TYPE_FLOAT, rep, False), ("angles", F.TYPE_FLOAT, rep, False),
        ("qualities", F.TYPE_UINT32, rep, False), ("timestamp_ns", F.TYPE_UINT64, one, True)]
        + [(n, F.TYPE_FLOAT, one, True) for n in ("angle_min", "angle_max", "angle_increment",
                                                   "time_increment", "scan_time", "range_min", "range_max")])
    pool = descriptor_pool.DescriptorPool()
    fd = pool.Add(file)
    return {name: message_factory.GetMessageClass(fd.message_types_by_name[name])
            for name in ("RGBImage", "DepthImage", "IMUData", "LidarScan2D")}


@pytest.fixture
def picture():
    y, x = np.mgrid[0:240, 0:320]
    chans = [120 + 90 * np.sin(x * 0.03 * (c + 1)) * np.cos(y * 0.05) for c in range(3)]
    return np.clip(np.stack(chans, -1), 0, 255).astype(np.uint8)


def cv2_decode(data):
    return cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)


@pytest.mark.parametrize("size", [(240, 320), (1080, 1920)])
def test_jpeg_image_message_read_by_a_peer(classes, picture, size):
    img = cv2.resize(picture, size[::-1])
    msg = classes["RGBImage"].FromString(serialize_image({"data": img, "timestamp": 42}))
    assert (msg.type, msg.height, msg.width, msg.encoding, msg.timestamp_ns) == (0, *size, "jpeg", 42)
    decoded = cv2_decode(msg.data)  # BGR, as JPEG readers give it
    assert cv2.PSNR(img, decoded[..., ::-1]) > 30


def test_png_image_and_grayscale_read_by_a_peer(classes, picture):
    msg = classes["RGBImage"].FromString(serialize_image(picture, encoding="png", format="bgr"))
    assert msg.encoding == "png" and not msg.HasField("timestamp_ns")
    np.testing.assert_array_equal(cv2_decode(msg.data), picture)
    gray = np.ascontiguousarray(picture[..., 1])
    msg = classes["RGBImage"].FromString(serialize_image(gray, encoding="png"))
    assert msg.type == 1
    np.testing.assert_array_equal(cv2_decode(msg.data), gray)


def test_peer_written_image_message_is_read(classes, picture):
    jpeg = cv2.imencode(".jpg", picture, [cv2.IMWRITE_JPEG_QUALITY, 95])[1].tobytes()
    peer = classes["RGBImage"](type=0, height=240, width=320, data=jpeg, encoding="jpeg", timestamp_ns=7)
    out = deserialize_image(peer.SerializeToString(), format="bgr")
    assert out["timestamp"] == 7
    np.testing.assert_array_equal(out["data"], cv2_decode(jpeg))


def test_depth_message_both_ways(classes):
    depth = np.array([[0.5, 1.25], [2.0, 0.0]], np.float32)
    msg = classes["DepthImage"].FromString(serialize_depth(depth))
    assert (msg.height, msg.width, msg.scale, msg.encoding) == (2, 2, 1000.0, "png")
    raw = cv2_decode(msg.data)
    assert raw.dtype == np.uint16 and raw.tolist() == [[500, 1250], [2000, 0]]
    tiff = classes["DepthImage"].FromString(serialize_depth(depth, encoding="tiff"))
    np.testing.assert_array_equal(cv2_decode(tiff.data), depth)
    peer = classes["DepthImage"](height=2, width=2, scale=100.0, encoding="png",
                                 data=cv2.imencode(".png", raw)[1].tobytes())
    np.testing.assert_array_equal(deserialize_depth(peer.SerializeToString()), raw / np.float32(100))


def test_imu_and_lidar_messages_both_ways(classes):
    msg = classes["IMUData"].FromString(serialize_imu({"acc": [1, 2, 3], "mag": [4, 5, 6], "timestamp": 9}))
    assert list(msg.acc) == [1, 2, 3] and list(msg.quat) == [1, 0, 0, 0]
    assert list(msg.mag) == [4, 5, 6] and msg.timestamp_ns == 9
    peer = classes["IMUData"](acc=[0.5, 0, 0], gyro=[0, 0, 1], quat=[0, 1, 0, 0])
    out = deserialize_imu(peer.SerializeToString())
    assert out["acc"].tolist() == [0.5, 0, 0] and out["quat"].tolist() == [0, 1, 0, 0]

    scan = {"ranges": [1.0, 2.0], "angles": [0.0, 0.5], "qualities": [10, 20], "range_min": 0.0}
    msg = classes["LidarScan2D"].FromString(serialize_lidar_2d(scan))
    assert list(msg.qualities) == [10, 20] and msg.HasField("range_min") and not msg.HasField("range_max")
    peer = classes["LidarScan2D"](ranges=[3.0], angles=[1.0], qualities=[255], angle_max=1.5)
    out = deserialize_lidar_2d(peer.SerializeToString())
    assert out["qualities"].tolist() == [255] and out["angle_max"] == 1.5
