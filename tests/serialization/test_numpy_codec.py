"""The array codec: the array payload, with and without metadata."""

import pickle
import random
import resource
import struct
import types
import zlib

import numpy as np
import pytest

import tessmir.serialization.numpy_serializer as numpy_serializer
from tessmir.serialization.numpy_serializer import (
    deserialize_numpy,
    deserialize_numpy_with_metadata,
    serialize_numpy,
    serialize_numpy_with_metadata,
)


def reference_payload(array, compress=False, level=1):
    """The array payload written step by step as the format describes it."""
    if not array.flags["C_CONTIGUOUS"]:
        array = np.ascontiguousarray(array)
    dtype = array.dtype.str.encode("ascii")
    fmt = f"=BB{array.ndim}IB{len(dtype)}s"
    header = struct.pack(fmt, 1 if compress else 0, array.ndim, *array.shape, len(dtype), dtype)
    data = array.tobytes()
    return header + (zlib.compress(data, level=level) if compress else data)


def assert_same(result, array):
    expected = np.ascontiguousarray(array)
    assert type(result) is np.ndarray
    assert result.dtype.str == expected.dtype.str and result.shape == expected.shape
    assert result.tobytes() == expected.tobytes()


def arrays():
    base = np.arange(120, dtype="<f4").reshape(4, 5, 6)
    return {
        "c-2d": np.arange(6, dtype="<f4").reshape(2, 3),
        "transposed": base.T,
        "fortran": np.asfortranarray(base),
        "axes-rolled": base.transpose(1, 2, 0),
        "stepped": base[::2, 1::2, ::-3],
        "negative-strides": base[::-1, ::-1],
        "column": base[:, :, 0],
        "big-endian": np.arange(10, dtype=">f8").reshape(2, 5)[:, ::2],
        "uint8-4d": np.arange(48, dtype="u1").reshape(2, 2, 3, 4),
        "bool": np.array([True, False, True]),
        "complex-strided": np.arange(24, dtype="c16").reshape(4, 6)[1:, ::2].T,
        "int16-transposed": np.arange(300 * 70, dtype="<i2").reshape(300, 70).T,
        "uint8-transposed": (np.arange(101 * 67) % 251).astype("u1").reshape(101, 67).T,
        "float64-transposed": np.arange(37 * 45, dtype="<f8").reshape(37, 45).T,
        "hwc-to-chw": (np.arange(35 * 33 * 3) % 256).astype("u1").reshape(35, 33, 3).transpose(2, 0, 1),
        "unicode": np.array(["ab", "c", "déf"], dtype="<U3")[::-1],
        "bytes": np.array([b"ab", b"c"], dtype="S2"),
        "datetime": np.arange(4).astype("<M8[ms]"),
        "structured": np.zeros(3, dtype=[("a", "<f8"), ("b", "S3")]),
        "zero-length": np.zeros((2, 0, 5), dtype="<f8"),
        "one-dim": np.arange(7, dtype="<i8"),
        "32-dims": np.zeros((1,) * 31 + (2,), dtype="u1"),
        "broadcast": np.broadcast_to(np.arange(3.0), (4, 3)),
        **column_major_planes(),
    }


def column_major_planes():
    """Planes read fastest down their columns, for each element size the writer's gathers
    treat apart: whole and partial tiles, a stepped fast axis, a reversed slow axis."""
    planes = {}
    for name, dtype in (("uint8", "u1"), ("int16", "<i2"), ("float32", "<f4"), ("float64", "<f8")):
        grid = (np.arange(45 * 70) % 251).astype(dtype).reshape(45, 70)
        planes[f"{name}-plane-transposed"] = grid.T
        planes[f"{name}-plane-stepped"] = grid[:, ::2].T
        planes[f"{name}-plane-reversed"] = grid[::-1].T
    return planes


ARRAYS = arrays()


@pytest.mark.parametrize("compress", [False, True])
@pytest.mark.parametrize("name", ARRAYS)
def test_payload_is_byte_for_byte_the_format(name, compress):
    array = ARRAYS[name]
    payload = serialize_numpy(array, compress=compress)
    assert payload == reference_payload(array, compress)
    assert_same(deserialize_numpy(payload), array)


def test_the_documented_example():
    array = np.arange(6, dtype="<f4").reshape(2, 3)
    payload = serialize_numpy(array)
    assert len(payload) == 38
    assert payload[:14].hex(" ") == "00 02 02 00 00 00 03 00 00 00 03 3c 66 34"
    result = deserialize_numpy(payload)
    assert np.array_equal(result, array) and not result.flags.writeable
    compressed = serialize_numpy(array, compress=True, compression_level=9)
    assert compressed[0] == 1 and compressed[14:] == zlib.compress(array.tobytes(), 9)


@pytest.mark.parametrize("level", [-1, 0, 1, 9])
def test_compression_levels(level):
    array = np.tile(np.arange(50.0), 40)
    assert serialize_numpy(array, True, level) == reference_payload(array, True, level)
    assert serialize_numpy(array, False, 99) == reference_payload(array)  # level unused


def test_arrays_read_back_read_only_unless_the_input_is_mutable():
    array = np.arange(12, dtype="<f8").reshape(3, 4)
    payload = serialize_numpy(array)
    assert not deserialize_numpy(payload).flags.writeable
    assert not deserialize_numpy(serialize_numpy(array, compress=True)).flags.writeable
    mutable = deserialize_numpy(bytearray(payload))
    mutable[0, 0] = 42.0
    assert mutable[0, 0] == 42.0
    aligned = deserialize_numpy(serialize_numpy(np.arange(5, dtype="u1")))
    assert not aligned.flags.writeable and aligned.flags.aligned
    assert_same(deserialize_numpy(memoryview(payload)), array)


def test_results_are_aligned_for_their_type():
    for dtype in ("<f4", "<f8", "<i2", "<c16"):
        result = deserialize_numpy(serialize_numpy(np.arange(10).astype(dtype)))
        assert result.flags.aligned


def test_big_endian_and_structured_types_keep_their_byte_form():
    big = np.arange(4, dtype=">i4")
    result = deserialize_numpy(serialize_numpy(big))
    assert result.dtype.str == ">i4" and result.tolist() == [0, 1, 2, 3]
    record = np.zeros(2, dtype=[("a", "<f4"), ("b", "u1")])
    raw = deserialize_numpy(serialize_numpy(record))
    assert raw.dtype.str == "|V5" and raw.dtype.names is None and raw.tobytes() == record.tobytes()


@pytest.mark.parametrize(
    "array",
    [np.ma.masked_array([1.0, 2.0, 3.0], mask=[0, 1, 0], fill_value=-1.0),
     np.ma.masked_array(np.arange(6.0).reshape(2, 3), mask=[[0, 1, 0], [0, 0, 1]]).T],
    ids=["masked", "masked-transposed"],
)
def test_array_subclasses_are_written_as_the_format_says(array):
    assert serialize_numpy(array) == reference_payload(array)


# ---- the writer's refusals ------------------------------------------------------------


@pytest.mark.parametrize(
    "value, text",
    [
        (np.array(1.5), "0 dimensions"),
        (np.float64(2.0), "0 dimensions"),
        (np.zeros((1,) * 33), "33 dimensions"),
        (np.array([1, None], dtype=object), "dtype object"),
        (np.zeros(2, dtype=[("o", "O"), ("f", "f8")]), "Python objects"),
    ],
    ids=["0-d", "numpy-scalar", "33-d", "objects", "object-field"],
)
def test_writer_refuses_what_no_reader_can_read(value, text):
    with pytest.raises(ValueError, match=text):
        serialize_numpy(value)
    with pytest.raises(ValueError, match=text):
        serialize_numpy_with_metadata(value, {"k": 1})


def test_writer_errors_of_the_facilities_beneath():
    huge = np.lib.stride_tricks.as_strided(np.zeros(1, "u1"), shape=(2**32,), strides=(0,))
    with pytest.raises(struct.error) as info:
        serialize_numpy(huge)
    with pytest.raises(struct.error) as expected:
        struct.pack("=BB1IB3s", 0, 1, 2**32, 3, b"|u1")
    assert str(info.value) == str(expected.value)
    array = np.arange(3.0)
    with pytest.raises(zlib.error, match="Bad compression level"):
        serialize_numpy(array, True, 10)
    with pytest.raises(TypeError):
        serialize_numpy(array, True, 1.0)
    for not_an_array in ([1, 2], "abc", None):
        with pytest.raises(AttributeError, match="flags"):
            serialize_numpy(not_an_array)


# ---- the reader's checks ----------------------------------------------------------------


def payload_2x3(tail=b"\x00" * 24, flag=0, dtype=b"<f4"):
    return bytes([flag, 2]) + struct.pack("=2I", 2, 3) + bytes([len(dtype)]) + dtype + tail


@pytest.mark.parametrize(
    "data, text",
    [
        (b"", "Invalid serialized data: too short"),
        (b"\x00\x01", "Invalid serialized data: too short"),
        (b"\x00\x00\x00", "Invalid number of dimensions: 0"),
        (b"\x00\x21\x00", "Invalid number of dimensions: 33"),
        (b"\x00\x02" + b"\x00" * 7, "Invalid serialized data: incomplete shape"),
        (b"\x00\x02" + b"\x00" * 8, "Invalid serialized data: missing dtype length"),
        (b"\x00\x02" + b"\x00" * 8 + b"\x03<f", "Invalid serialized data: incomplete dtype"),
        (payload_2x3(b"\x00" * 23), "Failed to reconstruct array: Data size mismatch: expected 24, got 23"),
        (payload_2x3(b"\x00" * 25), "Failed to reconstruct array: Data size mismatch: expected 24, got 25"),
        (payload_2x3(dtype=b"<q9"), "Failed to reconstruct array: data type '<q9' not understood"),
        (payload_2x3(dtype=b",3"), "Failed to reconstruct array: "),
        (payload_2x3(b"\x00" * 48, dtype=b"|O"), "Failed to reconstruct array: cannot create an OBJECT array"),
        (b"\x00\x03" + b"\xff" * 12 + b"\x03<f8", "Failed to reconstruct array: array is too big"),
        # NumPy builds these, then cannot print them and divides by zero casting them
        (payload_2x3(b"\x00" * 48, dtype=b"<m8[0ms]"), "Failed to reconstruct array: datetime64 and timedelta64"),
        (payload_2x3(b"\x00" * 48, dtype=b"<M8[0D]"), "Failed to reconstruct array: datetime64 and timedelta64"),
        (payload_2x3(b"\x00" * 120, dtype=b"i4,(2,)m8[0s]"), "Failed to reconstruct array: datetime64 and timedelta64"),
        (payload_2x3(zlib.compress(b"\x00" * 48), flag=1, dtype=b"<m8[0ms]"), "Failed to reconstruct array: datetime64 and timedelta64"),
        (payload_2x3(b"garbage", flag=1), "Failed to decompress data: Error -3 while decompressing data: incorrect header check"),
        (payload_2x3(zlib.compress(b"\0" * 24)[:-2], flag=1), "Failed to decompress data: Error -5 while decompressing data: incomplete or truncated stream"),
        (payload_2x3(b"", flag=1), "Failed to decompress data: Error -5 while decompressing data: incomplete or truncated stream"),
        (payload_2x3(zlib.compress(b"\0" * 25), flag=1), "Failed to reconstruct array: Data size mismatch: expected 24, got 25"),
        (payload_2x3(b"junk", flag=1, dtype=b"<q9"), "Failed to decompress data: Error -3"),
        (payload_2x3(zlib.compress(b""), flag=1, dtype=b"<q9"), "Failed to reconstruct array: data type '<q9' not understood"),
        (b"\x01\x01\xff\xff\xff\x7f\x03<f8" + zlib.compress(b"\0" * 8), "Failed to reconstruct array: Data size mismatch: expected 17179869176, got 8"),
    ],
)
def test_reader_checks_in_order(data, text):
    with pytest.raises(ValueError) as info:
        deserialize_numpy(data)
    assert str(info.value).startswith(text)


def test_reader_errors_keep_the_error_beneath_as_context():
    with pytest.raises(ValueError) as info:
        deserialize_numpy(payload_2x3(b"junk", flag=1))
    assert isinstance(info.value.__context__, zlib.error)
    with pytest.raises(ValueError) as info:
        deserialize_numpy(payload_2x3(dtype=b"<q9"))
    assert isinstance(info.value.__context__, TypeError)


def test_reader_passes_non_ascii_dtype_errors_through():
    with pytest.raises(UnicodeDecodeError):
        deserialize_numpy(payload_2x3(dtype=b"<\xff4"))


def test_reader_counts_only_flag_1_as_compressed():
    assert deserialize_numpy(payload_2x3(flag=2)).shape == (2, 3)
    assert deserialize_numpy(payload_2x3(zlib.compress(b"\0" * 24) + b"trailing", flag=1)).shape == (2, 3)


def test_reader_does_not_inflate_past_the_promised_size():
    # 64 MiB of zeros in a 64 KiB stream, under a header promising 64 bytes.
    deflater = zlib.compressobj(9)
    stream = b"".join(deflater.compress(b"\0" * (1 << 20)) for _ in range(64)) + deflater.flush()
    bomb = b"\x01\x01" + struct.pack("=I", 8) + b"\x03<f8" + stream
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(ValueError, match="expected 64, got 67108864"):
        deserialize_numpy(bomb)
    assert (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) < 32 * 1024


@pytest.mark.parametrize("compress", [False, True])
@pytest.mark.parametrize("name", ["c-2d", "stepped", "structured", "zero-length"])
def test_reader_survives_every_truncation(name, compress):
    payload = serialize_numpy(ARRAYS[name], compress=compress)
    for end in range(len(payload)):
        with pytest.raises(ValueError):
            deserialize_numpy(payload[:end])


def test_reader_survives_random_and_mutated_bytes():
    rng = random.Random(99)
    seeds = [serialize_numpy(ARRAYS[n], compress=c) for n in ("c-2d", "unicode") for c in (False, True)]
    for _ in range(3000):
        if rng.random() < 0.4:
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(64)))
        else:
            data = bytearray(rng.choice(seeds))
            for _ in range(rng.randrange(1, 4)):
                data[rng.randrange(len(data))] = rng.randrange(256)
            data = bytes(data)
        try:
            deserialize_numpy(data)
        except ValueError:
            pass


# ---- with metadata ------------------------------------------------------------------------


def test_metadata_layout_and_round_trip():
    array = np.arange(6, dtype="<i4").reshape(3, 2)
    metadata = {"frame": "camera", "stamp": 12.5, "ids": [1, 2]}
    data = serialize_numpy_with_metadata(array, metadata, compress=True)
    stream = pickle.dumps(metadata, pickle.HIGHEST_PROTOCOL)
    assert data == struct.pack("=I", len(stream)) + stream + reference_payload(array, True)
    result, meta = deserialize_numpy_with_metadata(data)
    assert_same(result, array) and meta == metadata


@pytest.mark.parametrize("metadata", [None, {}, 0, ""])
def test_false_metadata_is_written_as_none(metadata):
    data = serialize_numpy_with_metadata(np.arange(3.0), metadata)
    assert data[:4] == b"\x00\x00\x00\x00"
    assert deserialize_numpy_with_metadata(data)[1] is None


class Unadmitted:
    pass


def test_metadata_reader_is_restricted():
    data = serialize_numpy_with_metadata(np.arange(3.0), {"obj": Unadmitted()})
    with pytest.raises(pickle.UnpicklingError, match="Unadmitted"):
        deserialize_numpy_with_metadata(data)


@pytest.mark.parametrize(
    "data, error",
    [
        (b"", struct.error),
        (b"\x01\x00", struct.error),
        (b"\x00\x00\x00\x00", ValueError),
        (b"\x05\x00\x00\x00\x80", pickle.UnpicklingError),
        (b"\xff\xff\xff\x00" + pickle.dumps(1, 5), ValueError),
    ],
)
def test_metadata_reader_errors(data, error):
    with pytest.raises(error):
        deserialize_numpy_with_metadata(data)


def test_metadata_reader_survives_every_truncation():
    data = serialize_numpy_with_metadata(np.arange(4.0), {"k": (1, 2)})
    for end in range(len(data)):
        with pytest.raises((struct.error, ValueError, pickle.UnpicklingError, EOFError)):
            deserialize_numpy_with_metadata(data[:end])


def test_a_short_metadata_header_is_refused_even_by_a_lenient_struct(monkeypatch):
    # The header is checked here, whatever the module's struct does with it.
    lenient = types.SimpleNamespace(unpack=lambda fmt, data: (0,), pack=struct.pack, error=struct.error)
    monkeypatch.setattr(numpy_serializer, "struct", lenient)
    for short in (b"", b"\x01", b"\x01\x00\x00"):
        with pytest.raises(struct.error):
            deserialize_numpy_with_metadata(short)
