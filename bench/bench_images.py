"""Image, depth and automatic codec speed, as ratios against baselines run here.

Baselines: opencv-python's cv2.imencode / cv2.imdecode at the same JPEG
settings (quality 90, 4:2:0 chroma, the libraries' default DCT), and a
plain-Python rendering of the automatic codec (bench/plain_codec.py) for small
values. Ratios above 1 mean tessmir is faster.
"""

import functools
import sys

import cv2
import numpy as np

from tessmir.serialization import deserialize_auto, serialize_auto
from tessmir.serialization.image import deserialize_image, serialize_image, utils

import timing
import command
from plain_codec import py_deserialize_auto, py_serialize_auto


best_of = functools.partial(timing.best_of, min_time=0.2)


def photo(h, w, seed=0):
    """A photo-like picture: smooth shapes, edges and sensor noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    img = np.empty((h, w, 3), np.float32)
    for c in range(3):
        img[..., c] = 110 + 70 * np.sin(x / (37 + 11 * c)) * np.cos(y / (23 + 7 * c))
    img[(x // 80 + y // 60) % 2 == 0] += 30  # edges
    img += rng.normal(0, 4, img.shape)
    return np.clip(img, 0, 255).astype(np.uint8)


def row(label, ours, base, extra=""):
    scale, unit = (1e6, "us") if base < 1e-4 else (1e3, "ms")
    print(f"  {label:<34} tessmir {ours * scale:8.3f} {unit}   baseline {base * scale:8.3f} {unit}   "
          f"ratio {base / ours:5.2f}x {extra}")


def bench_jpeg():
    print("JPEG, quality 90 (baseline: cv2.imencode / cv2.imdecode)")
    for h, w in ((480, 640), (1080, 1920)):
        bgr = photo(h, w)
        rgb = np.ascontiguousarray(bgr[..., ::-1])
        ours = utils.encode_jpeg(bgr, 90)
        theirs = cv2.imencode(".jpg", bgr, [cv2.IMWRITE_JPEG_QUALITY, 90])[1].tobytes()
        ours_img = utils.decode_jpeg(ours, 0, "bgr")
        theirs_img = cv2.imdecode(np.frombuffer(theirs, np.uint8), cv2.IMREAD_UNCHANGED)
        quality = (f"| size {len(ours)} vs {len(theirs)} B, PSNR {cv2.PSNR(bgr, ours_img):.2f} vs "
                   f"{cv2.PSNR(bgr, theirs_img):.2f} dB")
        t_enc = best_of(lambda: utils.encode_jpeg(bgr, 90))
        b_enc = best_of(lambda: cv2.imencode(".jpg", bgr, [cv2.IMWRITE_JPEG_QUALITY, 90])[1].tobytes())
        row(f"encode {w}x{h}x3", t_enc, b_enc, quality)
        t_dec = best_of(lambda: utils.decode_jpeg(ours, 0, "bgr"))
        b_dec = best_of(lambda: cv2.imdecode(np.frombuffer(theirs, np.uint8), cv2.IMREAD_UNCHANGED))
        row(f"decode {w}x{h}x3", t_dec, b_dec)
        # the whole codec on RGB input against what a caller would do with cv2
        payload = serialize_image(rgb)
        t_codec = best_of(lambda: serialize_image(rgb))
        b_codec = best_of(lambda: cv2.imencode(".jpg", cv2.cvtColor(rgb, cv2.COLOR_RGB2BGR),
                                               [cv2.IMWRITE_JPEG_QUALITY, 90])[1].tobytes())
        row(f"serialize_image RGB {w}x{h}", t_codec, b_codec)
        t_codec = best_of(lambda: deserialize_image(payload))
        b_codec = best_of(lambda: cv2.cvtColor(cv2.imdecode(np.frombuffer(theirs, np.uint8),
                                                            cv2.IMREAD_UNCHANGED), cv2.COLOR_BGR2RGB))
        row(f"deserialize_image RGB {w}x{h}", t_codec, b_codec)


def bench_depth():
    print("Depth PNG 640x480 (baseline: NumPy scaling + cv2 16-bit PNG at level 1)")
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:480, 0:640]
    depth = (1.0 + 0.002 * x + 0.001 * y + rng.normal(0, 0.002, (480, 640))).astype(np.float32)

    def baseline_encode():
        scaled = np.clip(depth * 1000.0, 0, 65535).astype(np.uint16)
        return cv2.imencode(".png", scaled, [cv2.IMWRITE_PNG_COMPRESSION, 1])[1].tobytes()

    png = baseline_encode()
    ours = utils.encode_depth_png(depth, 1000.0, 1)
    extra = f"| size {len(ours)} vs {len(png)} B"
    row("encode_depth_png", best_of(lambda: utils.encode_depth_png(depth, 1000.0, 1)),
        best_of(baseline_encode), extra)
    row("decode_depth_png", best_of(lambda: utils.decode_depth_png(ours, 1000.0)),
        best_of(lambda: cv2.imdecode(np.frombuffer(png, np.uint8), cv2.IMREAD_UNCHANGED)
                .astype(np.float32) / 1000.0))


def bench_auto():
    print("Automatic codec, serialize_auto + deserialize_auto (baseline: plain-Python rendering)")
    values = {
        "int": 123456789,
        "float": 3.14159,
        "short text": "robot/status ok",
        "10-key dict": {f"key{i}": i * 1.5 for i in range(10)},
        "1 KB bytes": bytes(range(256)) * 4,
    }
    for label, value in values.items():
        assert deserialize_auto(serialize_auto(value)) == py_deserialize_auto(py_serialize_auto(value))
        assert serialize_auto(value) == py_serialize_auto(value)
        row(label, best_of(lambda: deserialize_auto(serialize_auto(value))),
            best_of(lambda: py_deserialize_auto(py_serialize_auto(value))))


def main():
    print(f"tessmir image bench ({sys.platform}, OpenCV {cv2.__version__})")
    bench_jpeg()
    bench_depth()
    bench_auto()


if __name__ == "__main__":
    command.parser(__doc__, "about 15 s").parse_args()
    main()
