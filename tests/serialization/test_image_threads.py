"""JPEG work from several threads, and other threads running meanwhile."""

import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np
import pytest

from tessmir.serialization.image import deserialize_image, serialize_image, utils


def make_picture(seed, h=480, w=640):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    base = [100 + 80 * np.sin(x * 0.02 * (c + 1 + seed)) * np.cos(y * 0.03) for c in range(3)]
    return np.clip(np.stack(base, -1) + rng.integers(0, 10, (h, w, 3)), 0, 255).astype(np.uint8)


def test_concurrent_encodes_and_decodes_give_correct_pictures():
    pictures = [make_picture(i) for i in range(8)]
    expected = [cv2.imdecode(np.frombuffer(utils.encode_jpeg(p, 90), np.uint8), cv2.IMREAD_UNCHANGED)
                for p in pictures]
    start = threading.Barrier(8, timeout=30)

    def work(i):
        start.wait()
        for _ in range(15):
            data = utils.encode_jpeg(pictures[i], 90)
            decoded = utils.decode_jpeg(data, 0, "bgr")
            if not np.array_equal(decoded, expected[i]):
                return False
            rgb = deserialize_image(serialize_image(pictures[i][..., ::-1]))
            if cv2.PSNR(pictures[i][..., ::-1], rgb) < 30:
                return False
        return True

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(work, range(8), timeout=120))
    assert all(results)


def test_other_threads_run_during_a_large_encode():
    big = np.tile(make_picture(1), (9, 9, 1))  # 4320 x 5760: tens of milliseconds to encode
    ticks = 0
    running = threading.Event()
    stop = threading.Event()

    def counter():
        nonlocal ticks
        running.set()
        while not stop.is_set():
            ticks += 1
            time.sleep(0)  # hands the GIL back whenever another thread wants it

    # With a long switch interval the interpreter never takes the GIL away
    # from the encoding thread: the counter only runs if the encoder lets go.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(5.0)
    t = threading.Thread(target=counter, daemon=True)
    try:
        t.start()
        assert running.wait(10)
        for call in (lambda: utils.encode_jpeg(big, 90), lambda: utils.decode_jpeg(encoded, 0),
                     lambda: utils.encode_png(big, 1)):
            before = ticks
            call()
            assert ticks - before > 20
    finally:
        stop.set()
        t.join(10)
        sys.setswitchinterval(interval)


encoded = utils.encode_jpeg(np.tile(make_picture(2), (9, 9, 1)), 90)


def restart_layout(data):
    """The restart interval the file declares, and the restart numbers in its scan data in order."""
    pos, interval = 2, None
    while data[pos + 1] != 0xDA:
        length = int.from_bytes(data[pos + 2:pos + 4], "big")
        if data[pos + 1] == 0xDD:
            interval = int.from_bytes(data[pos + 4:pos + 6], "big")
        pos += 2 + length
    scan = data[pos + 2 + int.from_bytes(data[pos + 2:pos + 4], "big"):]
    numbers = [scan[i + 1] - 0xD0 for i in range(len(scan) - 1)
               if scan[i] == 0xFF and 0xD0 <= scan[i + 1] <= 0xD7]
    return interval, numbers


@pytest.mark.parametrize(
    "shape, mcu",
    [((480, 640, 3), 16), ((1080, 1920, 3), 16), ((777, 1001, 3), 16), ((600, 700), 8)],
)
def test_large_pictures_are_written_in_strips_of_whole_mcu_rows(shape, mcu):
    picture = make_picture(3, *shape[:2])
    if len(shape) == 2:
        picture = np.ascontiguousarray(picture[..., 1])
    data = utils.encode_jpeg(picture, 90)
    interval, numbers = restart_layout(data)
    mcu_rows = -(-shape[0] // mcu)
    assert interval == -(-shape[1] // mcu)  # one restart interval per MCU row
    assert numbers == [i % 8 for i in range(mcu_rows - 1)]
    assert cv2.PSNR(picture, cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)) > 30


def test_small_pictures_are_written_in_one_piece():
    assert restart_layout(utils.encode_jpeg(make_picture(4, 200, 300), 90)) == (None, [])
