"""The restricted object-stream reader (deserialize_pickle): plain values, NumPy
values, refusals, the bounds on what a stream may cost, and malformed input."""

import io
import pickle
import random
import resource
import struct
import sys

import numpy as np
import pytest
from numpy._core.multiarray import _reconstruct, scalar

from tessmir.serialization.basic import deserialize_pickle, serialize_pickle

# ---- plain values --------------------------------------------------------------------


class Point:
    """A user class: written, but refused on reading."""

    def __init__(self, x):
        self.x = x


PLAIN_VALUES = [
    None, True, False, 0, -1, 255, 65536, -(2**31), 2**64, -(10**40), 1.5, float("-inf"),
    "", "é\U0001f600", b"", b"\x00\xff", (), (1,), (1, 2), (1, 2, 3), (1, 2, 3, 4), [], [1, [2, [3]]],
    {}, {"a": 1, 2: [3, 4], (5, 6): None}, {1, 2}, frozenset({"a"}), 1 + 2j, bytearray(b"xy"),
    [{"shared": 1}] * 3,
]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("value", PLAIN_VALUES, ids=repr)
def test_pickle_reads_plain_values_of_every_protocol(value, protocol):
    data = pickle.dumps(value, protocol)
    if protocol < 3 and isinstance(value, (bytes, bytearray)):
        # Python 2-compatible streams write bytes through _codecs.encode or
        # __builtin__.bytes, neither of which is admitted.
        with pytest.raises(pickle.UnpicklingError, match="is forbidden"):
            deserialize_pickle(data)
        return
    assert deserialize_pickle(data) == pickle.loads(data)
    assert type(deserialize_pickle(data)) is type(value)


def test_pickle_keeps_shared_and_nested_references():
    inner = [1]
    value = {"a": inner, "b": inner, "c": (inner,)}
    result = deserialize_pickle(serialize_pickle(value))
    assert result["a"] is result["b"] is result["c"][0]
    cyclic = []
    cyclic.append(cyclic)
    looped = deserialize_pickle(serialize_pickle(cyclic))
    assert looped[0] is looped


def test_pickle_reads_a_stream_with_trailing_bytes():
    assert deserialize_pickle(serialize_pickle([1]) + b"junk") == [1]


# ---- NumPy values --------------------------------------------------------------------


def array_cases():
    base = np.arange(24, dtype="<f8").reshape(4, 6)
    return [
        np.arange(6, dtype="f4").reshape(2, 3),
        base.T,
        base[:, ::2],
        base[::-1, 1::3].astype(">f4"),
        np.asfortranarray(base),
        np.array([1, "a", None, [2]], dtype=object),
        np.array([[1, None], ["x", 2.5]], dtype=object).T,
        np.zeros((2, 2), dtype=[("a", "<f8"), ("b", "S3")]),
        np.zeros(3, dtype=[("o", "O"), ("f", "f8")]),
        np.array(["ab", "c"], dtype=">U3"),
        np.arange(3).astype("M8[ns]"),
        np.arange(3).astype("m8[25s]"),
        np.array([1 + 2j, 3], dtype=">c16")[::-1],
        np.zeros((0, 3)),
        np.array(5.0),
        np.arange(8, dtype="u1").reshape(2, 2, 2).transpose(1, 2, 0),
    ]


def same_array(a, b):
    assert type(a) is type(b) is np.ndarray
    assert a.dtype == b.dtype and a.dtype.str == b.dtype.str and a.shape == b.shape
    assert a.flags.c_contiguous == b.flags.c_contiguous and a.flags.f_contiguous == b.flags.f_contiguous
    if a.dtype.hasobject:
        assert a.tolist() == b.tolist()
    else:
        assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("protocol", [3, 4, 5])
@pytest.mark.parametrize("array", array_cases(), ids=lambda a: f"{a.dtype.str}{a.shape}")
def test_pickle_rebuilds_numpy_arrays_as_the_pickle_module_does(array, protocol):
    data = pickle.dumps(array, protocol)
    same_array(deserialize_pickle(data), pickle.loads(data))


DTYPES = [
    "f8", ">f4", "u1", "?", "S5", "<U3", ">U3", "V7", "O", "M8[ns]", ">m8[25s]", "M8", "c16",
    [("a", "<f8"), ("b", "S3")],
    np.dtype([("a", "u1"), ("b", "<i4")], align=True),
    np.dtype({"names": ["x"], "formats": ["f4"], "offsets": [4], "itemsize": 12}),
    np.dtype([(("title", "x"), "f4")]),
    ("f4", (2, 3)),
    np.dtype("f8", metadata={"k": 1}),
    [("o", "O"), ("f", "f8")],
    [("n", [("a", ">i2"), ("b", ("u1", (2,)))])],
]


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_pickle_rebuilds_numpy_element_types(dtype):
    dtype = np.dtype(dtype)
    data = pickle.dumps(dtype, 5)
    got, ref = deserialize_pickle(data), pickle.loads(data)
    assert got == ref and got.str == ref.str and got.fields == ref.fields
    assert got.metadata == ref.metadata and got.isalignedstruct == ref.isalignedstruct


@pytest.mark.parametrize(
    "value",
    [np.float32(2.5), np.int64(-3), np.bool_(True), np.datetime64("2020-01-01", "ns"), np.str_("hi"),
     np.void(b"abcd"), np.zeros(1, dtype=[("a", "f4"), ("b", "i2")])[0]],
    ids=repr,
)
def test_pickle_rebuilds_numpy_scalars(value):
    data = serialize_pickle(value)
    got = deserialize_pickle(data)
    assert type(got) is type(value) and got.tobytes() == value.tobytes()


@pytest.mark.parametrize("writable", [True, False])
def test_pickle_reads_large_arrays(writable):
    array = np.arange(600_000, dtype="<f4").reshape(600, 1000)
    array.flags.writeable = writable  # in-band as a byte array, or as bytes when read-only
    result = deserialize_pickle(serialize_pickle(array))
    same_array(result, array)
    assert result.flags.writeable == writable


def test_pickle_reads_numpy_1_module_names():
    data = pickle.dumps(np.arange(6.0).reshape(2, 3)[:, ::2], 3)  # text GLOBAL opcodes
    old = data.replace(b"numpy._core.", b"numpy.core.")
    assert old != data
    same_array(deserialize_pickle(old), pickle.loads(data))


@pytest.mark.parametrize("cls", [np.ndarray, np.dtype, set, frozenset, bytearray, complex])
def test_pickle_reads_admitted_classes_as_values(cls):
    assert deserialize_pickle(serialize_pickle(cls)) is cls


# ---- refusals ------------------------------------------------------------------------


CALLS = []


def record(*args):
    CALLS.append(args)
    return args


class Reduce:
    """Pickles as callable(*args), with an optional state."""

    def __init__(self, callable_, args, state=None):
        self.callable, self.args, self.state = callable_, args, state

    def __reduce__(self):
        if self.state is None:
            return self.callable, self.args
        return self.callable, self.args, self.state


@pytest.mark.parametrize(
    "value, name",
    [
        (Point(1), f"{Point.__module__}.Point"),
        (Reduce(record, (1,)), f"{record.__module__}.record"),
        (Reduce(eval, ("1",)), "builtins.eval"),
        (Reduce(getattr, (1, "real")), "builtins.getattr"),
        ({"nested": [Reduce(print, ())]}, "builtins.print"),
        (io.BytesIO(b""), "_io.BytesIO"),
        (np.ma.masked_array([1, 2]), "numpy.ma.core._mareconstruct"),
        (np.random.default_rng(0), "numpy.random._pickle.__generator_ctor"),
    ],
    ids=lambda v: getattr(v, "__name__", type(v).__name__),
)
def test_pickle_refuses_every_other_name_without_calling_it(value, name):
    data = serialize_pickle(value)
    CALLS.clear()
    with pytest.raises(pickle.UnpicklingError, match=f"'{name}'"):
        deserialize_pickle(data)
    assert CALLS == []


def test_pickle_refuses_without_importing_the_module():
    data = b"ctessmir_nope\nname\n)R."
    with pytest.raises(pickle.UnpicklingError, match="'tessmir_nope.name' is forbidden"):
        deserialize_pickle(data)
    assert "tessmir_nope" not in sys.modules


def test_pickle_extension_codes_pass_the_same_admission():
    import copyreg

    copyreg.add_extension("builtins", "frozenset", 0xF1)
    copyreg.add_extension("os", "system", 0xF2)
    try:
        assert deserialize_pickle(b"\x80\x02\x82\xf1)R.") == frozenset()
        with pytest.raises(pickle.UnpicklingError, match="'os.system' is forbidden"):
            deserialize_pickle(b"\x80\x02\x82\xf2)R.")
        with pytest.raises(pickle.UnpicklingError, match="unregistered extension code 243"):
            deserialize_pickle(b"\x80\x02\x82\xf3)R.")
    finally:
        copyreg.remove_extension("builtins", "frozenset", 0xF1)
        copyreg.remove_extension("os", "system", 0xF2)


@pytest.mark.parametrize(
    "stream",
    [
        # Each of these made NumPy's own rebuilding read outside its memory.
        Reduce(_reconstruct, (np.ndarray, (0,), b"b"), (1, (10,), np.dtype("O"), False, [])),
        Reduce(np.ndarray, ((2,), np.dtype("O"), b"x" * 16)),
        Reduce(np.ndarray, ((10**12,), np.dtype("f8"))),
    ],
    ids=["short-object-list", "object-buffer", "direct-ndarray"],
)
def test_pickle_refuses_unsound_numpy_arrays(stream):
    with pytest.raises(pickle.UnpicklingError):
        deserialize_pickle(pickle.dumps(stream, 5))


def dtype_stream(state):
    """dtype('V8') followed by BUILD with the given state."""
    return (
        b"\x80\x05\x8c\x05numpy\x8c\x05dtype\x93\x8c\x02V8\x89\x88\x87R"
        + pickle.dumps(state, 5)[2:-1]
        + b"b."
    )


def test_pickle_builds_element_types_through_numpys_checks():
    outside = (3, "|", None, ("a",), {"a": (np.dtype("f8"), 1 << 30)}, 8, 1, 16)
    with pytest.raises(pickle.UnpicklingError, match="requires 1073741832 bytes"):
        deserialize_pickle(dtype_stream(outside))
    hidden_object = (3, "|", None, ("a",), {"a": (np.dtype("O"), 0)}, 8, 1, 16)
    assert deserialize_pickle(dtype_stream(hidden_object)).hasobject
    oversized_subarray = (3, "|", (np.dtype("f8"), (1000,)), None, None, 16, 8, 0)
    assert deserialize_pickle(dtype_stream(oversized_subarray)).itemsize == 8000


def stack_global(module, name):
    """Protocol 4 opcodes naming module.name through STACK_GLOBAL, then STOP."""
    texts = b"".join(b"\x8d" + struct.pack("<Q", len(t)) + t for t in (module.encode(), name.encode()))
    return b"\x80\x04" + texts + b"\x93."


@pytest.mark.parametrize(
    "data, message",
    [
        (b"c" + b"m" * 10_000 + b"\nname\n)R.", "global '" + "m" * 200 + ".name' is forbidden"),
        # cut at 200 characters, not bytes
        (stack_global("os", "é" * 10_000), "global 'os." + "é" * 200 + "' is forbidden"),
        (stack_global("o" * 200, "n" * 200), "global '" + "o" * 200 + "." + "n" * 200 + "' is forbidden"),
        (dtype_stream((3, "|", None, ("f" * 10_000,), {}, 8, 1, 16)),
         "malformed numpy.dtype state: field '" + "f" * 200 + "'"),
    ],
    ids=["module", "name", "at-the-cut", "dtype-field"],
)
def test_pickle_cuts_long_names_from_the_stream_in_its_messages(data, message):
    with pytest.raises(pickle.UnpicklingError) as info:
        deserialize_pickle(data)
    assert str(info.value) == message


def test_pickle_admits_bytearray_text_only_in_plain_encodings():
    latin = Reduce(bytearray, ("\x00\xffab", "latin-1"))  # what bytearray.__reduce_ex__(2) gives
    assert deserialize_pickle(pickle.dumps(latin, 5)) == bytearray(b"\x00\xffab")
    with pytest.raises(pickle.UnpicklingError, match="encodings"):
        deserialize_pickle(pickle.dumps(Reduce(bytearray, ("é" * 10, "punycode")), 5))


# ---- allocation and nesting bounds ---------------------------------------------------


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


@pytest.mark.parametrize(
    "data",
    [
        pickle.dumps(Reduce(bytearray, (10**9,)), 5),
        # integers that also have a buffer: bytearray takes their value as the size
        pickle.dumps(Reduce(bytearray, (np.int64(10**9),)), 5),
        pickle.dumps(Reduce(bytearray, (np.array(10**9),)), 5),
        pickle.dumps(Reduce(_reconstruct, (np.ndarray, (10**9,), b"d")), 5),
        pickle.dumps(Reduce(scalar, (np.dtype("V1000000000"),)), 5),
        pickle.dumps([Reduce(bytearray, (60_000,))] * 2000, 5),
        b"\x80\x05\x8e" + struct.pack("<Q", 2**40),
        b"\x80\x05\x96" + struct.pack("<Q", 2**33) + b"x",
        b"\x80\x05\x95" + struct.pack("<Q", 2**50) + b"N.",
        b"\x80\x05Nr\xff\xff\xff\xff.",
    ],
    ids=["bytearray", "bytearray-numpy-int", "bytearray-0d-array", "reconstruct", "scalar", "many-bytearrays", "binbytes8", "bytearray8", "frame", "memo"],
)
def test_pickle_does_not_allocate_what_the_stream_only_names(data):
    before = peak_rss_mb()
    try:
        deserialize_pickle(data)
    except pickle.UnpicklingError:
        pass
    assert peak_rss_mb() - before < 50


def test_pickle_sizes_within_the_stream_are_admitted():
    assert deserialize_pickle(pickle.dumps(Reduce(bytearray, (100,)), 5)) == bytearray(100)
    assert deserialize_pickle(pickle.dumps(Reduce(bytearray, (np.int64(100),)), 5)) == bytearray(100)
    # an array without an integer value is read as its bytes
    assert deserialize_pickle(pickle.dumps(Reduce(bytearray, (np.arange(3, dtype="u1"),)), 5)) == b"\x00\x01\x02"
    with pytest.raises(pickle.UnpicklingError, match="more than its size allows"):
        deserialize_pickle(pickle.dumps(Reduce(bytearray, (10**8,)), 5))


def test_pickle_refuses_hashables_nested_beyond_the_limit():
    # Hashing a tuple nested a million deep overflows the C stack.
    deep_key = b"\x80\x05}K\x01" + b"\x85" * 1_000_000 + b"K\x02s."
    with pytest.raises(pickle.UnpicklingError, match="nests containers deeper"):
        deserialize_pickle(deep_key)
    ok = b"\x80\x05K\x01" + b"\x85" * 900 + b"."
    assert isinstance(deserialize_pickle(ok), tuple)


def shared_pairs(depth):
    """Protocol 4 opcodes leaving t on the stack, t = (t, t) repeated `depth` times over ()."""
    return b")" + b"2\x86" * depth


@pytest.mark.parametrize(
    "data",
    [
        b"\x80\x04}" + shared_pairs(24) + b"Ns.",  # a dict key
        b"\x80\x04(" + shared_pairs(24) + b"K\x01d.",  # a key of DICT
        b"\x80\x04\x8f(" + shared_pairs(24) + b"\x90.",  # a set item
        b"\x80\x04(" + shared_pairs(24) + b"\x91.",  # a frozenset item
        b"\x80\x04\x8c\x08builtins\x8c\x03set\x93" + shared_pairs(24) + b"\x85\x85R.",  # set((t,))
        b"\x80\x04\x8c\x08builtins\x8c\tfrozenset\x93" + shared_pairs(24) + b"\x85\x85\x81.",
    ],
    ids=["setitem", "dict", "additems", "frozenset", "set-call", "frozenset-new"],
)
def test_pickle_bounds_the_hashing_of_shared_references(data):
    # Hashing caches nothing: each pair doubles the work of hashing t, so a
    # stream of 60 bytes asks for 2**25 steps (and of 90 bytes for 2**40).
    with pytest.raises(pickle.UnpicklingError, match="more hashing than its size allows"):
        deserialize_pickle(data)


def shared_fields_dtype(depth):
    dtype = np.dtype("u1")
    for _ in range(depth):  # each level names the one below twice, at the same offset
        fields = {"a": (dtype, 0), "b": (dtype, 0)}
        dtype = Reduce(np.dtype, ("V1", False, True), (3, "|", None, ("a", "b"), fields, 1, 1, 16))
    return dtype


def test_pickle_bounds_the_hashing_of_shared_element_types():
    # 2**14 element types to visit per hash: one is within what a stream of
    # this size may cost, a hundred keys holding it are not.
    dtype = shared_fields_dtype(12)
    with pytest.raises(pickle.UnpicklingError, match="more hashing than its size allows"):
        deserialize_pickle(pickle.dumps({(dtype, i): i for i in range(100)}, 5))
    assert deserialize_pickle(pickle.dumps([dtype], 5))[0].itemsize == 1  # not hashed: read


# ---- what a small stream may cost ----------------------------------------------------


def object_array(dtype, items, shape=None):
    """An object array as NumPy pickles it: _reconstruct, then its state with the element list."""
    state = (1, shape or (len(items),), dtype, False, items)
    return Reduce(_reconstruct, (np.ndarray, (0,), b"b"), state)


def shared_levels(depth, kind):
    """`depth` levels, each a pair of references to the level below (memoized once)."""
    value = kind()
    for _ in range(depth):
        value = kind((value, value))
    return value


@pytest.mark.parametrize(
    "value, text",
    [
        # NumPy spreads an object sub-array over the whole shape: 4 GiB for two items.
        (object_array(Reduce(np.dtype, ("(268435455,)O",)), [None, None]), "an array of 4294967280 bytes"),
        (object_array(Reduce(np.dtype, ("(1000,1000)O",)), [None]), "more than its size allows"),
        # hashing the items of an object array visits all of each item
        (Reduce(set, (object_array(np.dtype("O"), [shared_levels(40, tuple)]),)), "more hashing"),
        (Reduce(frozenset, (object_array(np.dtype("O"), [shared_levels(30, tuple)]),)), "more hashing"),
        ([Reduce(set, ({shared_levels(19, tuple): 1},))], "more hashing"),
        # printing visits every path through shared references
        (shared_levels(40, tuple), "repeats references"),
        (shared_levels(40, list), "repeats references"),
        ({"k": shared_levels(30, list)}, "repeats references"),
        (object_array(np.dtype("O"), [shared_levels(30, list)]), "repeats references"),
        (["x" * 100_000] * 20_000, "repeats references"),
        # an element type of shared nested fields: 2**21 fields to print, hash or copy
        (shared_fields_dtype(20), "expands to more fields"),
        ([object_array(shared_fields_dtype(20), [])], "expands to more fields"),
        # a zero time multiplier, which NumPy builds and then fails on (SIGFPE on a cast)
        (Reduce(np.dtype, ("m8[0ms]",)), "multiples of zero"),
        (Reduce(np.dtype, ("i4,M8[0s]",)), "multiples of zero"),
        (Reduce(np.dtype, ("(2,)m8[0D]",)), "multiples of zero"),
    ],
    ids=[
        "object-subarray", "object-subarray-2d", "set-of-object-array", "frozenset-of-object-array",
        "set-of-dict-keys", "tuple-pairs", "list-pairs", "dict-of-list-pairs", "object-array-of-list-pairs",
        "repeated-text", "shared-fields", "array-of-shared-fields", "m8-zero", "struct-M8-zero", "subarray-m8-zero",
    ],
)
def test_pickle_refuses_values_costing_more_than_the_stream(value, text):
    with pytest.raises(pickle.UnpicklingError, match=text):
        deserialize_pickle(pickle.dumps(value, 5))


def test_pickle_refuses_a_zero_time_multiplier_in_an_element_types_state():
    data = pickle.dumps(np.dtype("m8[3ms]"), 5)
    assert b"K\x03K\x01K\x01t" in data  # (unit, multiplier, 1, 1)
    with pytest.raises(pickle.UnpicklingError, match="multiples of zero"):
        deserialize_pickle(data.replace(b"K\x03K\x01K\x01t", b"K\x00K\x01K\x01t"))


@pytest.mark.parametrize(
    "value",
    [
        [{"x": i, "name": "abc"} for i in range(20_000)],  # keys shared through the memo
        [np.arange(10)] * 500,
        [shared_levels(12, tuple)] * 10,
        object_array(np.dtype("O"), [("a", 1)] * 1000),
        Reduce(set, (object_array(np.dtype("O"), [(i, "x") for i in range(1000)]),)),
        object_array(np.dtype([("a", "O"), ("b", "(3,)O")]), [(1, 2)] * 100),
        np.zeros(3, dtype="m8[7ms]"),
        shared_fields_dtype(10),
    ],
    ids=["shared-keys", "shared-array", "shared-small-levels", "object-array", "set-of-object-array",
         "object-fields", "m8-multiplier", "small-shared-fields"],
)
def test_pickle_reads_shared_values_within_the_streams_size(value):
    data = pickle.dumps(value, 5)
    result = deserialize_pickle(data)
    expected = pickle.loads(data)
    assert repr(result) == repr(expected)


@pytest.mark.parametrize(
    "data, text",
    [
        (b"I0\x00\xff\n.", "b'0\\x00\\xff'"),  # a NUL would end the text early for int()
        (b"I\xff\n.", "b'\\xff'"),
        (b"L12\xe9L\n.", "b'12\\xe9'"),
        (b"F1.5\xff\n.", "b'1.5\\xff'"),
        (b"F1.5x\n.", "b'1.5x'"),
        (b"(lp\xff\n.", "b'\\xff'"),
        (b"(lg1\x00\n.", "b'1\\x00'"),
    ],
)
def test_pickle_quotes_the_bytes_of_a_malformed_number(data, text):
    with pytest.raises(pickle.UnpicklingError) as info:
        deserialize_pickle(data)
    assert text in str(info.value)


def test_pickle_hashes_ordinary_keys_and_items_freely():
    pairs = {(i, (i, str(i))): frozenset({i, (i, i)}) for i in range(20_000)}
    assert deserialize_pickle(serialize_pickle(pairs)) == pairs
    shared = tuple(range(100))
    keys = {(i, shared): i for i in range(2_000)}
    assert deserialize_pickle(serialize_pickle(keys)) == keys


def test_pickle_builds_element_types_only_from_type_strings():
    # NumPy converts each reference to a shared field list anew: 30 levels
    # of [("a", L), ("b", L)] in a few hundred bytes build 2**30 fields.
    fields = "u1"
    for _ in range(16):
        fields = [("a", fields), ("b", fields)]
    with pytest.raises(pickle.UnpicklingError, match="type string"):
        deserialize_pickle(pickle.dumps(Reduce(np.dtype, (fields,)), 5))
    with pytest.raises(pickle.UnpicklingError, match="type string"):
        deserialize_pickle(pickle.dumps(Reduce(_reconstruct, (np.ndarray, (0,), fields)), 5))
    assert deserialize_pickle(pickle.dumps(Reduce(np.dtype, ("f8,i4",)), 5)) == np.dtype("f8,i4")


def nested_object_arrays(depth):
    inner = None
    for _ in range(depth):
        outer = np.empty(1, dtype=object)
        outer[0] = inner
        inner = outer
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20 * depth))
    try:
        return pickle.dumps(inner, 5)
    finally:
        sys.setrecursionlimit(limit)


def test_pickle_refuses_object_arrays_nested_beyond_the_limit():
    # Freeing object arrays nested a hundred thousand deep overflows the C stack.
    with pytest.raises(pickle.UnpicklingError, match="nests containers deeper"):
        deserialize_pickle(nested_object_arrays(1100))
    assert deserialize_pickle(nested_object_arrays(500)).shape == (1,)


# ---- malformed, truncated and random input -------------------------------------------


@pytest.mark.parametrize(
    "data, error, text",
    [
        (b"", EOFError, "Ran out of input"),
        (b"\x80\x05", EOFError, "Ran out of input"),
        (b"\x80", pickle.UnpicklingError, "pickle data was truncated"),
        (b"\x80\x06N.", pickle.UnpicklingError, "unsupported pickle protocol: 6"),
        (b".", pickle.UnpicklingError, "unpickling stack underflow"),
        (b"(.", pickle.UnpicklingError, "unexpected MARK found"),
        (b"Nt.", pickle.UnpicklingError, "could not find MARK"),
        (b"h\x05.", pickle.UnpicklingError, "Memo value not found at index 5"),
        (b"\xff", pickle.UnpicklingError, "invalid load key, '\\xff'."),
        (b"Z", pickle.UnpicklingError, "invalid load key, 'Z'."),
        (b"Q", pickle.UnpicklingError, "persistent id"),
        (b"\x80\x05\x97", pickle.UnpicklingError, "out-of-band"),
        (b"K\x01K\x02K\x03d.", pickle.UnpicklingError, "could not find MARK"),
        (b"(K\x01d.", pickle.UnpicklingError, "odd number of items for DICT"),
        (b"X\x02\x00\x00\x00\xff\xfe.", pickle.UnpicklingError, "can't decode"),
        (b"I12x\n.", pickle.UnpicklingError, "invalid literal"),
    ],
)
def test_pickle_malformed_streams(data, error, text):
    with pytest.raises(error) as info:
        deserialize_pickle(data)
    assert text in str(info.value)


def reads_or_refuses(fn, data, errors):
    try:
        fn(data)
    except errors:
        pass


@pytest.mark.parametrize(
    "value",
    [{"a": [1, 2.5, "x"], "b": (None, True)}, np.arange(12.0).reshape(3, 4)[:, ::2], {1, 2j, b"x"}, np.float32(1)],
    ids=["dict", "array", "set", "scalar"],
)
def test_pickle_survives_every_truncation(value):
    data = serialize_pickle(value)
    for end in range(len(data)):
        reads_or_refuses(deserialize_pickle, data[:end], (pickle.UnpicklingError, EOFError))


def test_pickle_survives_random_and_mutated_bytes():
    rng = random.Random(1234)
    seeds = [serialize_pickle(v) for v in ({"k": [1, 2]}, np.arange(4.0).reshape(2, 2).T, (1 + 1j, {3}))]
    for _ in range(3000):
        if rng.random() < 0.5:
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(40)))
        else:
            data = bytearray(rng.choice(seeds))
            for _ in range(rng.randrange(1, 4)):
                data[rng.randrange(len(data))] = rng.randrange(256)
            data = bytes(data)
        reads_or_refuses(deserialize_pickle, data, (pickle.UnpicklingError, EOFError))
