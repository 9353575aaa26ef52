"""The image codec: RGBImage messages written and read."""

import os
import resource
import struct

import cv2
import numpy as np
import pytest
from google.protobuf.message import DecodeError

from tessmir.serialization.image import deserialize_depth, deserialize_image, serialize_image, utils
from tessmir.serialization.protobuf.image_pb2 import DepthImage, RGBImage


@pytest.fixture
def img():
    y, x = np.mgrid[0:48, 0:64]
    chans = [100 + 80 * np.sin(x * 0.1 * (c + 1)) * np.cos(y * 0.07) for c in range(3)]
    return np.clip(np.stack(chans, -1), 0, 255).astype(np.uint8)


def message(payload):
    return RGBImage.FromString(payload)


def test_defaults_write_jpeg_at_90_in_rgb_order(img):
    msg = message(serialize_image(img))
    assert (msg.type, msg.height, msg.width, msg.encoding) == (RGBImage.RGB, 48, 64, "jpeg")
    assert not msg.HasField("timestamp_ns")
    # RGB pixels go to TurboJPEG in their own order: the same file as the
    # BGR array encoded by the helper
    assert msg.data == utils.encode_jpeg(np.ascontiguousarray(img[..., ::-1]), 90)
    out = deserialize_image(serialize_image(img))
    assert out.shape == img.shape and cv2.PSNR(img, out) > 30


def test_rgb_shortcut_gives_the_opencv_picture_too(img, monkeypatch):
    monkeypatch.setattr(utils, "_JPEG_ENCODER", None)
    out = deserialize_image(serialize_image(img))
    assert cv2.PSNR(img, out) > 30


@pytest.mark.parametrize("quality, level", [(90, 9), (100, 9), (55, 5), (9, 0), (0, 0), (-20, 0)])
def test_png_level_from_quality(img, quality, level):
    msg = message(serialize_image(img, quality=quality, encoding="png"))
    assert msg.encoding == "png"
    assert msg.data == utils.encode_png(np.ascontiguousarray(img[..., ::-1]), level)


def test_encoding_is_checked_after_the_shape(img):
    with pytest.raises(ValueError, match="^Unsupported encoding: JPEG$"):
        serialize_image(img, encoding="JPEG")
    with pytest.raises(ValueError, match=r"^Unsupported image shape: \(4, 4, 2\)$"):
        serialize_image(np.zeros((4, 4, 2), np.uint8), encoding="bmp")


def test_timestamps(img):
    msg = message(serialize_image({"data": img, "timestamp": 0}, encoding="png"))
    assert msg.HasField("timestamp_ns") and msg.timestamp_ns == 0
    out = deserialize_image(serialize_image({"data": img, "timestamp": 0}, encoding="png"))
    assert list(out) == ["data", "timestamp"] and out["timestamp"] == 0
    for value in ({"data": img, "timestamp": None}, {"data": img}):
        payload = serialize_image(value, encoding="png")
        assert not message(payload).HasField("timestamp_ns")
        assert isinstance(deserialize_image(payload), np.ndarray)
    with pytest.raises(ValueError):
        serialize_image({"data": img, "timestamp": -1})
    with pytest.raises(ValueError):
        serialize_image({"data": img, "timestamp": 2**64})


def test_colour_orders(img):
    png = serialize_image(img, encoding="png", format="bgr")
    np.testing.assert_array_equal(deserialize_image(png, format="bgr"), img)
    png = serialize_image(img, encoding="png")
    np.testing.assert_array_equal(deserialize_image(png, format="bgr"), img[..., ::-1])
    np.testing.assert_array_equal(deserialize_image(png), img)


def test_grayscale_forms(img):
    single = img[..., :1]
    msg = message(serialize_image(single))
    assert (msg.type, msg.height, msg.width) == (RGBImage.GRAYSCALE, 48, 64)
    assert deserialize_image(serialize_image(single)).shape == (48, 64)
    gray = np.ascontiguousarray(img[..., 0])
    np.testing.assert_array_equal(deserialize_image(serialize_image(gray, encoding="png")), gray)


def jpeg_of(img):
    return cv2.imencode(".jpg", img)[1].tobytes()


def test_reading_rules(img, logs):
    data = jpeg_of(img)
    # no encoding field: JPEG, silently
    out = deserialize_image(RGBImage(type=RGBImage.RGB, height=48, width=64, data=data).SerializeToString())
    assert out.shape == (48, 64, 3) and logs.records == []
    # present but empty: warned, then JPEG
    deserialize_image(RGBImage(height=48, width=64, data=data, encoding="").SerializeToString())
    assert logs.messages("WARNING") == ["Unknown encoding '', trying JPEG"]
    logs.clear()
    # a type that is neither RGB nor GRAYSCALE reads as grayscale
    raw = RGBImage(height=48, width=64, data=data, encoding="jpeg")
    wire = raw.SerializeToString() + bytes([0x08, 0x05])  # type = 5
    assert deserialize_image(wire).shape == (48, 64)
    # rows and columns only are compared
    gray_file = jpeg_of(img[..., 0].copy())
    assert deserialize_image(RGBImage(height=48, width=64, data=gray_file).SerializeToString()).ndim == 2
    assert logs.records == []
    out = deserialize_image(RGBImage(height=10, width=20, data=data).SerializeToString())
    assert out.shape == (48, 64, 3)
    assert logs.messages("WARNING") == ["Image size mismatch: expected (10, 20), got (48, 64)"]


def test_undecodable_picture_raises_value_error():
    payload = RGBImage(height=2, width=2, data=b"not a jpeg").SerializeToString()
    with pytest.raises(ValueError, match="^Failed to decode image data with encoding: jpeg$"):
        deserialize_image(payload)
    payload = RGBImage(data=b"not a png", encoding="png").SerializeToString()
    with pytest.raises(ValueError, match="^Failed to decode image data with encoding: png$"):
        deserialize_image(payload)


def test_other_element_types_are_clipped(img):
    f = img.astype(np.float64) * 2 - 100
    out = deserialize_image(serialize_image(f, encoding="png"))
    np.testing.assert_array_equal(out, np.clip(f, 0, 255).astype(np.uint8))


def test_random_and_truncated_payloads_never_crash(img):
    rng = np.random.default_rng(7)
    good = serialize_image(cv2.resize(img, (640, 480)))
    msg = message(good)
    cases = [b"", rng.bytes(1), rng.bytes(50), rng.bytes(5000)]
    cases += [good[:n] for n in (1, 10, len(good) // 2, len(good) - 1)]
    for n in (20, 700, len(msg.data) // 2, len(msg.data) - 3):
        broken = RGBImage()
        broken.CopyFrom(msg)
        broken.data = msg.data[:n]
        cases.append(broken.SerializeToString())
    for n in range(40):
        flipped = bytearray(msg.data)
        for _ in range(8):
            flipped[rng.integers(2, len(flipped))] = rng.integers(0, 256)
        broken = RGBImage()
        broken.CopyFrom(msg)
        broken.data = bytes(flipped)
        cases.append(broken.SerializeToString())
    for payload in cases:
        try:
            out = deserialize_image(payload)
        except (ValueError, DecodeError):
            continue
        assert isinstance(out, np.ndarray)


def test_header_beyond_the_pixel_limit_raises_value_error(img):
    data = bytearray(jpeg_of(img))
    sof = data.index(b"\xff\xc0")
    data[sof + 5:sof + 9] = struct.pack(">HH", 60000, 60000)
    payload = RGBImage(height=60000, width=60000, data=bytes(data)).SerializeToString()
    with pytest.raises(ValueError, match="Failed to decode image data with encoding: jpeg"):
        deserialize_image(payload)


def test_every_written_message_names_its_encoding(img):
    for kwargs in ({}, {"encoding": "png"}, {"format": "bgr"}, {"quality": 10}):
        assert message(serialize_image(img, **kwargs)).HasField("encoding")


# ---- JPEG files that claim more than they carry --------------------------------------------


def with_frame_size(jpeg, width, height):
    data = bytearray(jpeg)
    sof = data.index(b"\xff\xc0")
    data[sof + 5:sof + 9] = height.to_bytes(2, "big") + width.to_bytes(2, "big")
    return bytes(data)


def up_to_the_scan(jpeg):
    """The file's segments up to and including the scan header, without entropy data."""
    sos = jpeg.index(b"\xff\xda")
    return jpeg[:sos + 2 + int.from_bytes(jpeg[sos + 2:sos + 4], "big")]


def noisy_jpeg(progressive=False):
    noise = np.random.default_rng(3).integers(0, 256, (96, 128, 3), dtype=np.uint8)
    return cv2.imencode(".jpg", noise, [cv2.IMWRITE_JPEG_PROGRESSIVE, int(progressive)])[1].tobytes()


def corrupted(jpeg):
    data = bytearray(jpeg)
    middle = len(data) // 2
    data[middle:middle + 40] = b"\xff\xd3" * 20  # restart markers the file never announced
    return bytes(data)


@pytest.fixture(params=["turbojpeg", "opencv"])
def engine(request, monkeypatch):
    if request.param == "opencv":
        monkeypatch.setattr(utils, "_JPEG_ENCODER", None)
    elif utils._JPEG_ENCODER is None:
        pytest.skip("built without TurboJPEG")
    return request.param


@pytest.mark.parametrize(
    "make",
    [
        # a few hundred bytes claiming 30000 x 30000 pixels: 2.7 GB to fill
        lambda head: with_frame_size(head + b"\x00" * 8, 30000, 30000),
        lambda head: with_frame_size(head + b"\x00" * 8 + b"\xff\xd9", 30000, 30000),
        lambda head: with_frame_size(head + b"\x55" * 300 + b"\xff\xd9", 65000, 16000),
        # within the pixel floor, yet its scan is all but empty
        lambda head: with_frame_size(head + b"\x00" * 100 + b"\xff\xd9", 2048, 2048),
        lambda head: noisy_jpeg()[: len(noisy_jpeg()) // 2],
        lambda head: noisy_jpeg()[:-2],
        lambda head: corrupted(noisy_jpeg()),
        lambda head: noisy_jpeg(progressive=True)[: len(noisy_jpeg(progressive=True)) * 2 // 3],
    ],
    ids=["huge-no-data", "huge-no-data-ended", "wide-little-data", "empty-scan", "cut-in-half",
         "no-end-marker", "corrupt-middle", "progressive-cut"],
)
def test_jpeg_data_cut_short_or_corrupt_is_no_picture(engine, img, make):
    data = make(up_to_the_scan(jpeg_of(img)))
    payload = RGBImage(height=48, width=64, data=data, encoding="jpeg").SerializeToString()
    with pytest.raises(ValueError, match="^Failed to decode image data with encoding: jpeg$"):
        deserialize_image(payload)


@pytest.mark.parametrize(
    "data",
    [
        noisy_jpeg(),
        noisy_jpeg(progressive=True),
        cv2.imencode(".jpg", np.zeros((96, 128), np.uint8))[1].tobytes(),
        # big and flat: 3000 x 3000 pixels in a few tens of kilobytes
        cv2.imencode(".jpg", np.zeros((3000, 3000, 3), np.uint8))[1].tobytes(),
    ],
    ids=["noise", "progressive", "flat-gray", "flat-large"],
)
def test_whole_jpeg_files_decode_with_either_engine(engine, data):
    expected = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
    payload = RGBImage(height=expected.shape[0], width=expected.shape[1], data=data,
                       type=RGBImage.RGB if expected.ndim == 3 else RGBImage.GRAYSCALE).SerializeToString()
    out = deserialize_image(payload, format="bgr")
    assert out.shape == expected.shape
    assert cv2.absdiff(out, expected).max() <= 2  # the two engines may round apart


def test_a_jpeg_engine_refuses_what_its_size_cannot_carry(img):
    if utils._JPEG_ENCODER is None:
        pytest.skip("built without TurboJPEG")
    data = with_frame_size(up_to_the_scan(jpeg_of(img)) + b"\x00" * 8 + b"\xff\xd9", 30000, 30000)
    with pytest.raises(ValueError, match="exceeds the decoding size limits"):
        utils._JPEG_ENCODER.decode(data)


# ---- JPEG segments and restart intervals -----------------------------------------------------

SOI, EOI = b"\xff\xd8", b"\xff\xd9"


def split_segments(jpeg):
    """The segments after the start of image, up to and including the scan header, and the rest."""
    pos, segments = 2, []
    while not segments or segments[-1][1] != 0xDA:
        end = pos + 2 + int.from_bytes(jpeg[pos + 2:pos + 4], "big")
        segments.append(jpeg[pos:end])
        pos = end
    return segments, jpeg[pos:]


def index_of(segments, code):
    return next(i for i, s in enumerate(segments) if s[1] == code)


def swapped(segments, a, b):
    i, j = index_of(segments, a), index_of(segments, b)
    out = list(segments)
    out[i], out[j] = out[j], out[i]
    return out


def decoded_or_none(data, height, width):
    payload = RGBImage(height=height, width=width, data=data, encoding="jpeg").SerializeToString()
    try:
        return deserialize_image(payload, format="bgr")
    except ValueError as e:
        assert str(e) == "Failed to decode image data with encoding: jpeg"
        return None


def assert_decodes_as_opencv_does(out, data):
    expected = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
    assert out is not None and out.shape == expected.shape
    assert cv2.absdiff(out, expected).max() <= 2


@pytest.mark.parametrize(
    "make",
    [
        lambda s, rest: SOI + b"\xff\xfe\x00\x01" + b"".join(s) + rest,
        lambda s, rest: SOI + b"".join(s[:-1]) + s[-1][:2] + b"\xff\xf0" + s[-1][4:] + rest,
        lambda s, rest: SOI + s[0][:3],
        lambda s, rest: SOI + s[0] + SOI + b"".join(s[1:]) + rest,
        lambda s, rest: SOI + b"".join(swapped(s, 0xC0, 0xDA)) + rest,
        lambda s, rest: SOI + s[index_of(s, 0xC0)] + b"".join(s) + rest,
        lambda s, rest: SOI + b"".join(s[:-1]) + EOI,
        lambda s, rest: SOI + s[0] + b"\xff\x00" + b"".join(s[1:]) + rest,
        lambda s, rest: SOI + s[0] + b"\x12\x34" + b"".join(s[1:]) + rest,
        lambda s, rest: SOI + b"".join(s[:-1]) + s[-1][:5] + b"\x09" + s[-1][6:] + rest,
    ],
    ids=["length-below-two", "length-past-the-end", "cut-in-a-length", "second-start-of-image",
         "scan-before-frame", "two-frames", "end-before-any-scan", "stuffed-zero-between-segments",
         "bytes-between-segments", "scan-of-an-unknown-component"],
)
def test_malformed_segments_are_no_picture_for_opencv(img, monkeypatch, make):
    # OpenCV's reader makes up a picture for several of these: the file's
    # structure is checked before it is given one.
    monkeypatch.setattr(utils, "_JPEG_ENCODER", None)
    assert decoded_or_none(make(*split_segments(jpeg_of(img))), 48, 64) is None


@pytest.mark.parametrize(
    "make",
    [
        lambda s, rest: SOI + s[0] + b"\xff\xff" + b"".join(s[1:]) + rest,
        lambda s, rest: SOI + s[0] + b"\xff\xfe\x00\x07hello\xff\xe5\x00\x04ab" + b"".join(s[1:]) + rest,
        lambda s, rest: SOI + s[0] + b"\xff\x01" + b"".join(s[1:]) + rest,
        lambda s, rest: SOI + b"".join(s) + rest[:-2] + b"\xff" + EOI,
    ],
    ids=["fill-bytes", "comment-and-application-data", "parameterless-marker", "fill-bytes-before-the-end"],
)
def test_legal_segment_variants_decode_with_either_engine(engine, img, make):
    data = make(*split_segments(jpeg_of(img)))
    assert_decodes_as_opencv_does(decoded_or_none(data, 48, 64), data)


def restart_marked_jpeg():
    """A picture large enough to be decoded in strips, one restart interval per MCU row."""
    rng = np.random.default_rng(5)
    y, x = np.mgrid[0:512, 0:720]
    chans = [127 + 90 * np.sin(x * 0.05 * (c + 1)) * np.cos(y * 0.04) for c in range(3)]
    picture = np.clip(np.stack(chans, -1) + rng.integers(0, 16, (512, 720, 3)), 0, 255).astype(np.uint8)
    data = cv2.imencode(".jpg", picture, [cv2.IMWRITE_JPEG_RST_INTERVAL, 45])[1].tobytes()
    _, rest = split_segments(data)
    scan_at = len(data) - len(rest)
    restarts = [scan_at + i for i in range(len(rest) - 1)
                if rest[i] == 0xFF and 0xD0 <= rest[i + 1] <= 0xD7]
    return data, restarts


def with_restart_codes_swapped(data, a, b):
    out = bytearray(data)
    out[a + 1], out[b + 1] = out[b + 1], out[a + 1]
    return bytes(out)


@pytest.mark.parametrize(
    "make, whole",
    [
        (lambda d, r: d, True),
        (lambda d, r: d[:-2] + b"\xff" + EOI, True),
        (lambda d, r: d[:-2] + bytes([0xFF, 0xD0 + len(r) % 8]) + EOI, True),
        (lambda d, r: with_restart_codes_swapped(d, r[3], r[4]), False),
        (lambda d, r: d[:r[5]] + d[r[5] + 2:], False),
        (lambda d, r: d[:r[5]] + b"\xff\xfe\x00\x02" + d[r[5]:], False),
        (lambda d, r: d[:-2], False),
    ],
    ids=["as-written", "fill-bytes-before-the-end", "one-restart-too-many", "restarts-out-of-order",
         "a-restart-missing", "segment-inside-the-data", "no-end-of-image"],
)
def test_restart_marked_files_decode_whole_or_not_at_all(engine, make, whole):
    data = make(*restart_marked_jpeg())
    out = decoded_or_none(data, 512, 720)
    if whole:
        assert_decodes_as_opencv_does(out, data)
    else:
        assert out is None


def bmp_run_length_ended_at_once(width, height):
    """An 8-bit run-length BMP whose data ends the bitmap at once: OpenCV fills the rest."""
    palette = b"\x10\x20\x30\x00" * 256
    data = b"\x00\x01"
    offset = 14 + 40 + len(palette)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 1, len(data), 2835, 2835, 256, 0)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + palette + data


@pytest.mark.parametrize(
    "decode",
    [
        lambda data: deserialize_image(RGBImage(data=data, encoding="png").SerializeToString()),
        lambda data: deserialize_image(RGBImage(data=data, encoding="jpeg").SerializeToString()),
        lambda data: deserialize_depth(DepthImage(data=data, encoding="png").SerializeToString()),
        lambda data: deserialize_depth(DepthImage(data=data, encoding="tiff").SerializeToString()),
    ],
    ids=["image-png", "image-jpeg", "depth-png", "depth-tiff"],
)
def test_a_small_file_cannot_claim_a_huge_picture(decode):
    # 1080 bytes that OpenCV would turn into 18000 x 18000 x 3 bytes (1 GB, all written)
    data = bmp_run_length_ended_at_once(18000, 18000)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(ValueError, match="^Failed to decode"):
        decode(data)
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 100 * 1024
    small = decode(bmp_run_length_ended_at_once(64, 48))  # the same file at a size it can carry
    assert (small["data"] if isinstance(small, dict) else small).shape[:2] == (48, 64)
