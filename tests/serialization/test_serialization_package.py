"""The serialization package: its 27 names, each the object of its module."""

import importlib

import tessmir.serialization as serialization

from children import run_python

ORIGINS = {
    "tessmir.serialization.base": ["SerializationType", "serialize_auto", "deserialize_auto"],
    "tessmir.serialization.basic": ["serialize_json", "deserialize_json", "serialize_pickle",
                                    "deserialize_pickle", "serialize_float", "deserialize_float",
                                    "serialize_int", "deserialize_int", "serialize_string",
                                    "deserialize_string"],
    "tessmir.serialization.numpy_serializer": ["serialize_numpy", "deserialize_numpy"],
    "tessmir.serialization.image": ["serialize_image", "deserialize_image", "serialize_depth",
                                    "deserialize_depth"],
    "tessmir.serialization.imu": ["serialize_imu", "deserialize_imu"],
    "tessmir.serialization.lidar": ["serialize_lidar_2d", "deserialize_lidar_2d"],
    "tessmir.serialization.protobuf_generic": ["serialize_protobuf", "deserialize_protobuf",
                                               "serialize_protobuf_with_type",
                                               "deserialize_protobuf_with_type"],
}


def test_public_names_in_order_and_identity():
    expected = [name for names in ORIGINS.values() for name in names]
    assert serialization.__all__ == expected and len(expected) == 27
    assert serialization.__doc__ == "Serialization module for common data types."
    for module, names in ORIGINS.items():
        mod = importlib.import_module(module)
        for name in names:
            assert getattr(serialization, name) is getattr(mod, name), name
    assert serialization.serialize_image is importlib.import_module("tessmir.serialization.image.rgb").serialize_image
    assert serialization.serialize_depth is importlib.import_module("tessmir.serialization.image.depth").serialize_depth


def test_star_import_and_what_is_left_out():
    namespace = {}
    exec("from tessmir.serialization import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(serialization.__all__)
    assert "serialize_numpy_with_metadata" not in serialization.__all__
    assert "serialize_numpy_with_metadata" not in vars(serialization)


def test_submodules_load_in_order():
    code = (
        "import sys\n"
        "import tessmir.serialization\n"
        "order = [m for m in sys.modules if m.startswith('tessmir.serialization.')]\n"
        "print(' '.join(order))\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    loaded = out.stdout.split()
    wanted = ["tessmir.serialization.base", "tessmir.serialization.basic",
              "tessmir.serialization.numpy_serializer", "tessmir.serialization.image",
              "tessmir.serialization.imu", "tessmir.serialization.lidar",
              "tessmir.serialization.protobuf_generic"]
    positions = [loaded.index(name) for name in wanted]
    assert positions == sorted(positions)


def test_package_front_names():
    import tessmir

    for name in ("serialize_auto", "deserialize_auto", "serialize_numpy", "deserialize_numpy",
                 "serialize_image", "deserialize_image", "serialize_depth", "deserialize_depth",
                 "serialize_protobuf", "deserialize_protobuf"):
        assert getattr(tessmir, name) is getattr(serialization, name)
        assert name in tessmir.__all__
    for name in ("SerializationType", "serialize_imu", "serialize_json"):
        assert not hasattr(tessmir, name)
