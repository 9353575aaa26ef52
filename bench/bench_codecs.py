"""Array and basic codec speed, as ratios against baselines run in the same process.

Arrays: the round trip serialize_numpy + deserialize_numpy of float32 arrays
(1 MiB and 25 MiB, contiguous and transposed) against pickle.dumps +
pickle.loads at protocol 5 of the same array and against a plain NumPy copy
of it (the memory-bandwidth floor). Targets: no slower than pickle (ratio
>= 1) and within 2x of the copy (ratio >= 0.5).

Small values: each basic codec against the interpreter's own call it stands
for (struct, json, str.encode / bytes.decode, pickle).

Ratios above 1 mean tessmir is faster.
"""

import json
import pickle
import struct
import threading
import time

import numpy as np

from tessmir.serialization.basic import (
    deserialize_float,
    deserialize_int,
    deserialize_json,
    deserialize_pickle,
    deserialize_string,
    serialize_float,
    serialize_int,
    serialize_json,
    serialize_pickle,
    serialize_string,
)
from tessmir.serialization.numpy_serializer import deserialize_numpy, serialize_numpy
from timing import best_of
import command




def fmt(seconds):
    return f"{seconds * 1e6:9.2f} us" if seconds < 1e-3 else f"{seconds * 1e3:9.3f} ms"


def bench_arrays():
    print("Array round trip, float32 (ratios: baseline time / tessmir time)")
    print(f"  {'array':<22} {'tessmir':>12} {'pickle 5':>12} {'np copy':>12} {'fresh floor':>12}"
          f" {'vs pickle':>10} {'vs copy':>8} {'vs floor':>9}")
    rng = np.random.default_rng(0)
    for label, side in (("1 MiB", 512), ("25 MiB", 2560)):
        base = rng.random((side, side), dtype=np.float32)
        for layout, array in (("contiguous", base), ("transposed", base.T)):
            payload = serialize_numpy(array)
            assert np.array_equal(deserialize_numpy(payload), array)
            ours = best_of(lambda: deserialize_numpy(serialize_numpy(array)))
            pick = best_of(lambda: pickle.loads(pickle.dumps(array, 5)))
            copy = best_of(lambda: array.copy())
            floor = best_of(lambda: np.frombuffer(bytes(array.data), np.float32).copy())
            print(f"  {label + ' ' + layout:<22} {fmt(ours)} {fmt(pick)} {fmt(copy)} {fmt(floor)} "
                  f"{pick / ours:9.2f}x {copy / ours:7.2f}x {floor / ours:8.2f}x")
    print("  np copy: array.copy(), one buffer that the allocator hands back warm on every")
    print("  call (for a transposed array a straight memcpy, since it keeps the layout).")
    print("  fresh floor: the least a round trip does, a byte string of the elements plus a")
    print("  new array copied from it; like the round trip it touches two fresh buffers,")
    print("  whose first-touch page faults dominate once malloc returns them to the system.")

    print("Row-major copy of a transposed 25 MiB float32 array")
    array = rng.random((2560, 2560), dtype=np.float32).T
    ours = best_of(lambda: serialize_numpy(array))
    base = best_of(lambda: np.ascontiguousarray(array))
    print(f"  serialize_numpy {fmt(ours)}  np.ascontiguousarray {fmt(base)}  ratio {base / ours:5.2f}x")

    print("Array payload halves, 25 MiB float32 contiguous")
    array = rng.random((2560, 2560), dtype=np.float32)
    payload = serialize_numpy(array)
    stream = pickle.dumps(array, 5)
    ser, pser = best_of(lambda: serialize_numpy(array)), best_of(lambda: pickle.dumps(array, 5))
    des, pdes = best_of(lambda: deserialize_numpy(payload)), best_of(lambda: pickle.loads(stream))
    print(f"  serialize   {fmt(ser)}  pickle.dumps {fmt(pser)}  ratio {pser / ser:5.2f}x")
    print(f"  deserialize {fmt(des)}  pickle.loads {fmt(pdes)}  ratio {pdes / des:5.2f}x")

    print("Compressed round trip, 1 MiB smooth float32 (level 1) vs zlib on tobytes()")
    smooth = np.sin(np.linspace(0, 20, 512 * 512, dtype=np.float32)).reshape(512, 512).round(2)
    ours = best_of(lambda: deserialize_numpy(serialize_numpy(smooth, compress=True)))
    base = best_of(lambda: np.frombuffer(zlib_round_trip(smooth.tobytes()), np.float32))
    size = len(serialize_numpy(smooth, compress=True))
    print(f"  tessmir {fmt(ours)}  zlib {fmt(base)}  ratio {base / ours:5.2f}x  ({size} bytes)")


def zlib_round_trip(data):
    import zlib

    return zlib.decompress(zlib.compress(data, 1))


def bench_gil():
    print("GIL released around large copies and zlib (another Python thread's progress,")
    print("as a share of its progress when running alone for the same time)")
    rng = np.random.default_rng(1)
    transposed = rng.random((2560, 2560), dtype=np.float32).T
    smooth = np.sin(np.linspace(0, 50, 2560 * 2560, dtype=np.float32)).reshape(2560, 2560)

    def counted(work):
        stop = threading.Event()
        count = [0]

        def spin():
            while not stop.is_set():
                count[0] += 1

        worker = threading.Thread(target=spin)
        worker.start()
        time.sleep(0.02)
        before = count[0]
        t = time.perf_counter()
        work()
        elapsed = time.perf_counter() - t
        progress = count[0] - before
        stop.set()
        worker.join(timeout=5)
        return progress, elapsed

    def idle():
        time.sleep(0.5)

    alone, alone_time = counted(idle)
    rate = alone / alone_time
    for label, work in (
        ("20 round trips, 25 MiB transposed", lambda: [deserialize_numpy(serialize_numpy(transposed)) for _ in range(20)]),
        ("3 compressed round trips, 25 MiB", lambda: [deserialize_numpy(serialize_numpy(smooth, compress=True)) for _ in range(3)]),
    ):
        progress, elapsed = counted(work)
        print(f"  {label:<36} {elapsed * 1e3:7.0f} ms   other thread at {progress / (rate * elapsed):4.0%}")


def bench_small():
    print("Small values (baseline: the interpreter's own call)")
    text = "hello, world"
    record = {f"key{i}": (i * 1.5 if i % 2 else f"value{i}") for i in range(10)}
    record_json = json.dumps(record).encode()
    record_pickle = pickle.dumps(record, 5)
    int_bytes, float_bytes, text_bytes = struct.pack("=q", 5), struct.pack("=d", 2.5), text.encode()
    cases = [
        ("serialize_int(5)", lambda: serialize_int(5), lambda: struct.pack("=q", 5)),
        ("deserialize_int", lambda: deserialize_int(int_bytes), lambda: struct.unpack("=q", int_bytes)[0]),
        ("serialize_float(2.5)", lambda: serialize_float(2.5), lambda: struct.pack("=d", 2.5)),
        ("deserialize_float", lambda: deserialize_float(float_bytes),
         lambda: struct.unpack("=d", float_bytes)[0]),
        ("serialize_string(12 chars)", lambda: serialize_string(text), lambda: text.encode("utf-8")),
        ("deserialize_string", lambda: deserialize_string(text_bytes), lambda: text_bytes.decode("utf-8")),
        ("serialize_json(10-key dict)", lambda: serialize_json(record),
         lambda: json.dumps(record).encode("utf-8")),
        ("deserialize_json", lambda: deserialize_json(record_json),
         lambda: json.loads(record_json.decode("utf-8"))),
        ("serialize_pickle(10-key dict)", lambda: serialize_pickle(record),
         lambda: pickle.dumps(record, pickle.HIGHEST_PROTOCOL)),
        ("deserialize_pickle (restricted)", lambda: deserialize_pickle(record_pickle),
         lambda: pickle.loads(record_pickle)),
    ]
    for label, ours_fn, base_fn in cases:
        ours, base = best_of(ours_fn), best_of(base_fn)
        print(f"  {label:<34} tessmir {fmt(ours)}   baseline {fmt(base)}   ratio {base / ours:5.2f}x")


if __name__ == "__main__":
    command.parser(__doc__, "about 30 s").parse_args()
    bench_arrays()
    bench_gil()
    bench_small()
