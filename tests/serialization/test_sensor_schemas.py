"""The three schemas: registered descriptors, message classes, wire bytes."""

import pytest
from google.protobuf import descriptor_pool
from google.protobuf.message import DecodeError

from tessmir.serialization.protobuf import image_pb2, imu_pb2, lidar2d_pb2

from children import run_python


@pytest.mark.parametrize(
    "module, file_name, size, messages",
    [
        (image_pb2, "image.proto", 614, ["RGBImage", "DepthImage", "Image", "ImageBatch"]),
        (imu_pb2, "imu.proto", 228, ["IMUData", "IMUBatch"]),
        (lidar2d_pb2, "lidar2d.proto", 522, ["LidarScan2D", "LidarBatch"]),
    ],
)
def test_registered_descriptor_and_classes(module, file_name, size, messages):
    assert module.__doc__ == "Generated protocol buffer code."
    assert module.DESCRIPTOR.name == file_name
    assert module.DESCRIPTOR.package == "tessmir.serialization"
    assert len(module.DESCRIPTOR.serialized_pb) == size
    pool = descriptor_pool.Default()
    assert pool.FindFileByName(file_name) is module.DESCRIPTOR
    assert list(module.DESCRIPTOR.message_types_by_name) == messages
    for name in messages:
        cls = getattr(module, name)
        assert cls.DESCRIPTOR.full_name == f"tessmir.serialization.{name}"
        assert pool.FindMessageTypeByName(f"tessmir.serialization.{name}") is cls.DESCRIPTOR


def test_package_has_no_names_of_its_own():
    import tessmir.serialization.protobuf as pkg

    assert pkg.__doc__ is None
    assert not [n for n in vars(pkg) if not n.startswith("__") and not n.endswith("_pb2")]


def test_explicit_presence_fields_sit_in_synthetic_oneofs():
    rgb = image_pb2.RGBImage.DESCRIPTOR
    assert [o.name for o in rgb.oneofs] == ["_timestamp_ns", "_encoding"]
    scan = lidar2d_pb2.LidarScan2D.DESCRIPTOR
    assert [o.name for o in scan.oneofs][:2] == ["_timestamp_ns", "_angle_min"]
    assert image_pb2.RGBImage.RGB == 0 and image_pb2.RGBImage.GRAYSCALE == 1
    image = image_pb2.Image.DESCRIPTOR
    assert [f.name for f in image.oneofs_by_name["image_type"].fields] == ["rgb", "depth"]


def test_wire_bytes():
    imu = imu_pb2.IMUData()
    imu.acc.extend([0, 0, 0])
    assert imu.SerializeToString() == bytes([0x0A, 0x0C]) + bytes(12)

    scan = lidar2d_pb2.LidarScan2D()
    scan.qualities.extend([100, 150, 200])
    assert scan.SerializeToString() == bytes([0x1A, 0x05, 0x64, 0x96, 0x01, 0xC8, 0x01])

    scan = lidar2d_pb2.LidarScan2D(angle_min=0.0)
    wire = scan.SerializeToString()
    assert wire == bytes([0x2D, 0, 0, 0, 0])
    parsed = lidar2d_pb2.LidarScan2D.FromString(wire)
    assert parsed.HasField("angle_min")
    assert not lidar2d_pb2.LidarScan2D().HasField("angle_min")

    assert image_pb2.RGBImage(type=image_pb2.RGBImage.RGB, height=0, width=0, data=b"").SerializeToString() == b""

    empty = image_pb2.DepthImage.FromString(b"")
    assert (empty.height, empty.scale, empty.data) == (0, 0.0, b"")
    assert not empty.HasField("timestamp_ns") and not empty.HasField("encoding")


def test_malformed_bytes_raise_decode_error():
    with pytest.raises(DecodeError):
        imu_pb2.IMUData.FromString(b"\x0a\xff\xff")


def test_python_descriptor_backend_gets_options_and_ranges():
    # With pure-Python descriptors the module records the packed options and
    # each message's byte range inside the serialized descriptor.
    code = """
        from tessmir.serialization.protobuf import image_pb2, imu_pb2, lidar2d_pb2
        from google.protobuf import descriptor
        assert not descriptor._USE_C_DESCRIPTORS
        for module in (image_pb2, imu_pb2, lidar2d_pb2):
            pb = module.DESCRIPTOR.serialized_pb
            for cls_name in module.DESCRIPTOR.message_types_by_name:
                d = getattr(module, "_" + cls_name.upper())
                chunk = pb[d._serialized_start:d._serialized_end]
                assert cls_name.encode() in chunk[:20], cls_name
        f = imu_pb2._IMUDATA.fields_by_name["mag"]
        assert f.GetOptions().packed
        m = lidar2d_pb2.LidarScan2D()
        m.qualities.extend([100, 150, 200])
        assert m.SerializeToString() == bytes([0x1A, 5, 0x64, 0x96, 1, 0xC8, 1])
        print("ok")
        """
    env = {"PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION": "python", "PATH": "/usr/bin:/bin"}
    result = run_python(code, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("ok")


def test_runtime_that_refuses_the_version_fails_the_import():
    result = run_python(
        """
        import sys
        from google.protobuf import runtime_version
        def refuse(*args):
            raise runtime_version.VersionError("refused: " + repr(args))
        runtime_version.ValidateProtobufRuntimeVersion = refuse
        try:
            import tessmir
        except runtime_version.VersionError as e:
            print(e)
        print(sorted(m for m in sys.modules if m.endswith("_pb2") and m.startswith("tessmir")))
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("refused: (<Domain.PUBLIC: 2>, 6, 31, 1, '', '")
    assert lines[0].endswith(".proto')")
    assert lines[1] == "[]"
