"""Image helpers: value forms, preparation, JPEG/PNG and depth files."""

import math
import struct

import cv2
import numpy as np
import pytest

from tessmir.serialization.image import utils


@pytest.fixture
def picture():
    """A smooth 3-channel picture with some texture (compresses like a photo)."""

    def make(h=120, w=160, seed=0):
        rng = np.random.default_rng(seed)
        y, x = np.mgrid[0:h, 0:w]
        chans = [127 + 90 * np.sin(x * 0.05 * (c + 1)) * np.cos(y * 0.04) for c in range(3)]
        img = np.stack(chans, -1) + rng.integers(0, 16, (h, w, 3))
        return np.clip(img, 0, 255).astype(np.uint8)

    return make


@pytest.fixture
def no_turbojpeg(monkeypatch):
    monkeypatch.setattr(utils, "_JPEG_ENCODER", None)


# ---- value forms -----------------------------------------------------------


def test_parse_input_data_forms():
    a = np.zeros((2, 2), np.uint8)
    parsed = utils.parse_input_data(a)
    assert parsed[0] is a and parsed[1:] == (False, 0)
    assert utils.parse_input_data({"data": a})[1:] == (False, 0)
    assert utils.parse_input_data({"data": a, "timestamp": None})[1:] == (False, 0)
    assert utils.parse_input_data({"data": a, "timestamp": 0})[1:] == (True, 0)
    assert utils.parse_input_data({"data": a, "timestamp": 2.9})[1:] == (True, 2)
    assert utils.parse_input_data({"data": a, "timestamp": "17"})[1:] == (True, 17)


@pytest.mark.parametrize(
    "value, message",
    [
        ({"timestamp": 1}, "Dict must contain 'data' key"),
        ({"data": [1, 2]}, "Array must be numpy.ndarray, got <class 'list'>"),
        ({"data": None}, "Array must be numpy.ndarray, got <class 'NoneType'>"),
        ([1, 2], "Array must be numpy.ndarray, got <class 'list'>"),
        (b"ab", "Array must be numpy.ndarray, got <class 'bytes'>"),
    ],
)
def test_parse_input_data_rejects(value, message):
    with pytest.raises(ValueError) as info:
        utils.parse_input_data(value)
    assert str(info.value) == message


def test_parse_input_data_timestamp_conversion_errors_pass_through():
    with pytest.raises(TypeError):
        utils.parse_input_data({"data": np.zeros(1), "timestamp": [1]})
    with pytest.raises(ValueError):
        utils.parse_input_data({"data": np.zeros(1), "timestamp": "soon"})


def test_format_return_value():
    a = np.zeros(3)
    assert utils.format_return_value(a, None) is a
    out = utils.format_return_value(a, 0)
    assert list(out) == ["data", "timestamp"] and out["data"] is a and out["timestamp"] == 0


def test_clean_depth_data():
    src = np.array([1.5, np.nan, np.inf, -np.inf, -2.0])
    before = src.copy()
    out = utils.clean_depth_data(src)
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, np.array([1.5, 0, 0, 0, -2.0], np.float32))
    np.testing.assert_array_equal(src, before)  # input untouched
    ints = utils.clean_depth_data(np.array([[3, -4]], np.int16))
    assert ints.dtype == np.float32 and ints.tolist() == [[3.0, -4.0]]
    strided = np.arange(12, dtype=np.float32).reshape(3, 4)[:, ::-2]
    np.testing.assert_array_equal(utils.clean_depth_data(strided), strided)
    # finite in float64, infinite once cast: the helper does not replace it
    assert math.isinf(utils.clean_depth_data(np.array([1e39]))[0])
    with pytest.raises(TypeError):
        utils.clean_depth_data(np.array(["a"], dtype=object))


# ---- preparation -----------------------------------------------------------


def test_prepare_casts_without_rescaling():
    code, out = utils.prepare_rgb_for_encoding(np.array([[0.5, 1.0, 255.9]], np.float32), "jpeg")
    assert code == 1 and out.dtype == np.uint8 and out.tolist() == [[0, 1, 255]]
    code, out = utils.prepare_rgb_for_encoding(np.array([[-5, 300]], np.int16), "jpeg")
    assert out.tolist() == [[0, 255]]


def test_prepare_turns_nan_into_zero():
    img = np.array([[np.nan, 7.0, np.inf, -np.inf]])
    with np.errstate(all="raise"):  # no undefined cast behind the scenes
        _, out = utils.prepare_rgb_for_encoding(img, "jpeg")
    assert out.tolist() == [[0, 7, 255, 0]]


def test_prepare_colour_orders(picture):
    img = picture(8, 10)
    code, out = utils.prepare_rgb_for_encoding(img, "jpeg", "bgr")
    assert code == 0 and out is img
    for fmt in ("rgb", "BGR", "anything"):
        code, out = utils.prepare_rgb_for_encoding(img, "png", fmt)
        assert code == 0 and out is not img
        np.testing.assert_array_equal(out, img[..., ::-1])
    np.testing.assert_array_equal(utils.prepare_rgb_for_encoding(img, "jpeg")[1], img[..., ::-1])


def test_prepare_grayscale_forms():
    gray = np.zeros((4, 5), np.uint8)
    code, out = utils.prepare_rgb_for_encoding(gray, "jpeg")
    assert code == 1 and out is gray
    single = np.zeros((4, 5, 1), np.uint8)
    code, out = utils.prepare_rgb_for_encoding(single, "jpeg")
    assert code == 1 and out.shape == (4, 5) and np.shares_memory(out, single)


@pytest.mark.parametrize("shape", [(48, 64, 4), (10,), (2, 3, 4, 3), (4, 4, 2)])
def test_prepare_rejects_shapes(shape):
    with pytest.raises(ValueError) as info:
        utils.prepare_rgb_for_encoding(np.zeros(shape, np.uint8), "jpeg")
    assert str(info.value) == f"Unsupported image shape: {shape}"


# ---- JPEG and PNG ------------------------------------------------------------


def cv2_decode(data):
    return cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)


@pytest.mark.parametrize("size", [(48, 64), (480, 640), (777, 1001), (1080, 1920), (1000, 17)])
def test_jpeg_round_trip_matches_another_decoder(picture, size):
    img = picture(*size)
    data = utils.encode_jpeg(img, 90)
    ours = utils.decode_jpeg(data, 0, "bgr")
    theirs = cv2_decode(data)
    np.testing.assert_array_equal(ours, theirs)  # same pixels as a plain decoder
    assert cv2.PSNR(img, ours) > 30
    gray = np.ascontiguousarray(img[..., 1])
    gdata = utils.encode_jpeg(gray, 90)
    np.testing.assert_array_equal(utils.decode_jpeg(gdata, 1), cv2_decode(gdata))


@pytest.mark.parametrize("rows_per_restart", [1, 2, 3])
def test_jpeg_decode_of_foreign_files_with_restart_markers(picture, rows_per_restart):
    img = picture(512, 720)
    mcus_per_row = (720 + 15) // 16
    ok, buf = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, 85,
                                         cv2.IMWRITE_JPEG_RST_INTERVAL, mcus_per_row * rows_per_restart])
    assert ok
    data = buf.tobytes()
    np.testing.assert_array_equal(utils.decode_jpeg(data, 0, "bgr"), cv2_decode(data))
    # a restart interval that is not a whole number of rows
    ok, buf = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_RST_INTERVAL, 7])
    np.testing.assert_array_equal(utils.decode_jpeg(buf.tobytes(), 0, "bgr"), cv2_decode(buf.tobytes()))


@pytest.mark.parametrize("encoder_present", [True, False])
def test_jpeg_decode_conversions(picture, monkeypatch, encoder_present):
    if not encoder_present:
        monkeypatch.setattr(utils, "_JPEG_ENCODER", None)
    img = picture(32, 48)
    data = utils.encode_jpeg(img, 95)
    bgr = utils.decode_jpeg(data, 0, "bgr")
    np.testing.assert_array_equal(utils.decode_jpeg(data, 0), bgr[..., ::-1])
    assert utils.decode_jpeg(data, 1).shape == (32, 48)
    assert utils.decode_jpeg(data, 7).shape == (32, 48, 3)  # other codes: as decoded
    gray = utils.encode_jpeg(np.ascontiguousarray(img[..., 0]), 95)
    assert utils.decode_jpeg(gray, 0).shape == (32, 48)


def test_png_round_trips_and_conversions(picture):
    img = picture(20, 30)
    data = utils.encode_png(img, 3)
    np.testing.assert_array_equal(utils.decode_png(data, 0, "bgr"), img)
    np.testing.assert_array_equal(utils.decode_png(data, 0, "rgb"), img[..., ::-1])
    np.testing.assert_array_equal(utils.decode_png(data, 1), cv2.cvtColor(img, cv2.COLOR_BGR2GRAY))

    bgra = np.dstack([img, np.full(img.shape[:2], 200, np.uint8)])
    four = cv2.imencode(".png", bgra)[1].tobytes()
    np.testing.assert_array_equal(utils.decode_png(four, 0, "rgb"), img[..., ::-1])
    np.testing.assert_array_equal(utils.decode_png(four, 0, "bgr"), img)

    deep = np.array([[0, 1000], [40000, 65535]], np.uint16)
    out = utils.decode_png(cv2.imencode(".png", deep)[1].tobytes(), 1)
    assert out.dtype == np.uint16 and out.tolist() == deep.tolist()


def test_png_default_level_is_one(picture):
    img = picture(64, 64)
    assert utils.encode_png(img) == utils.encode_png(img, 1) != utils.encode_png(img, 9)


def test_non_contiguous_arrays_encode_the_picture_given(picture):
    big = picture(200, 300)
    for view in (big[::2, ::3], big[:, ::-1], big[50:150, 20:220], big[..., ::-1]):
        dense = np.ascontiguousarray(view)
        assert utils.encode_jpeg(view, 90) == utils.encode_jpeg(dense, 90)
        assert utils.encode_png(view, 1) == utils.encode_png(dense, 1)
    depth = np.linspace(0, 3, 400, dtype=np.float32).reshape(20, 20)[:, ::-1]
    np.testing.assert_array_equal(
        utils.decode_depth_tiff(utils.encode_depth_tiff(depth)), np.ascontiguousarray(depth))


def test_undecodable_bytes_give_none_after_one_debug_line(logs):
    assert utils.decode_jpeg(b"no picture at all", 0) is None
    assert utils.decode_png(b"no picture at all", 0) is None
    debug = logs.messages("DEBUG")
    assert len(debug) == 1 and debug[0].startswith("TurboJPEG decoding failed, using OpenCV: ")


def test_opencv_alone_writes_no_log_line(picture, no_turbojpeg, logs):
    img = picture(40, 40)
    data = utils.encode_jpeg(img, 90)
    assert cv2.PSNR(img, utils.decode_jpeg(data, 0, "bgr")) > 30
    assert utils.decode_jpeg(b"garbage", 0) is None
    assert logs.records == []


def test_turbojpeg_failure_falls_back_to_opencv(picture, logs):
    img = picture(16, 16)
    data = utils.encode_jpeg(img, 150)  # TurboJPEG refuses, OpenCV clamps
    assert cv2_decode(data).shape == (16, 16, 3)
    assert logs.messages("DEBUG")[0].startswith("TurboJPEG encoding failed, using OpenCV: ")


class RecordingEncoder:
    def __init__(self, fail=False):
        self.calls, self.fail = [], fail

    def encode(self, image, quality=85):
        self.calls.append(("encode", quality))
        if self.fail:
            raise OSError("encoder broke")
        return b"custom"

    def decode(self, data):
        self.calls.append(("decode", data))
        if self.fail:
            raise OSError("decoder broke")
        return np.dstack([np.full((2, 3), v, np.uint8) for v in (1, 2, 3)])


def test_a_rebound_encoder_is_used_and_its_failures_fall_back(monkeypatch, picture, logs):
    enc = RecordingEncoder()
    monkeypatch.setattr(utils, "_JPEG_ENCODER", enc)
    assert utils.encode_jpeg(picture(8, 8), 77) == b"custom"
    out = utils.decode_jpeg(b"x", 0, "rgb")
    assert out[0, 0].tolist() == [3, 2, 1]
    assert enc.calls == [("encode", 77), ("decode", b"x")]
    assert logs.records == []

    monkeypatch.setattr(utils, "_JPEG_ENCODER", RecordingEncoder(fail=True))
    data = utils.encode_jpeg(picture(8, 8), 77)
    assert cv2_decode(data).shape == (8, 8, 3)
    assert utils.decode_jpeg(b"x", 0) is None
    assert logs.messages("DEBUG") == [
        "TurboJPEG encoding failed, using OpenCV: encoder broke",
        "TurboJPEG decoding failed, using OpenCV: decoder broke",
    ]


class FailingKey(str):
    """A namespace key with the hash of its text whose comparison fails."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise LookupError("key comparison broke")


@pytest.mark.parametrize(
    "key, error, message",
    [
        (None, NameError, "name '_JPEG_ENCODER' is not defined"),
        (FailingKey("_JPEG_ENCODER"), LookupError, "key comparison broke"),
    ],
)
def test_the_encoder_is_read_as_a_global_is(monkeypatch, picture, key, error, message):
    namespace = vars(utils)
    encoder = namespace["_JPEG_ENCODER"]
    monkeypatch.delitem(namespace, "_JPEG_ENCODER")
    if key is not None:
        monkeypatch.setitem(namespace, key, encoder)
    for call in (lambda: utils.encode_jpeg(picture(8, 8), 90), lambda: utils.decode_jpeg(b"x", 0)):
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == message


def oversized_jpeg(width, height):
    """A real JPEG whose frame header claims another size."""
    data = bytearray(cv2.imencode(".jpg", np.zeros((16, 16, 3), np.uint8))[1].tobytes())
    sof = data.index(b"\xff\xc0")
    data[sof + 5:sof + 9] = struct.pack(">HH", height, width)
    return bytes(data)


@pytest.mark.parametrize("encoder_present", [True, False])
def test_jpeg_beyond_the_pixel_limit_is_undecodable(monkeypatch, encoder_present):
    if not encoder_present:
        monkeypatch.setattr(utils, "_JPEG_ENCODER", None)
    # 65000 x 65000 pixels is beyond OpenCV's limit of 2**30: nothing is
    # allocated for it, the decoder answers None
    assert utils.decode_jpeg(oversized_jpeg(65000, 65000), 0) is None


# ---- depth files ---------------------------------------------------------------


def test_depth_png_scaling():
    depth = np.array([[1.5, 0.0004, 1.2345, 70.0, -1.0]], np.float32)
    data = utils.encode_depth_png(depth, 1000.0, 1)
    raw = cv2_decode(data)
    assert raw.dtype == np.uint16 and raw.ndim == 2
    assert raw.tolist() == [[1500, 0, 1234, 65535, 0]]
    out = utils.decode_depth_png(data, 1000.0)
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, np.array([[1.5, 0, 1.234, 65.535, 0]], np.float32))
    np.testing.assert_array_equal(
        utils.decode_depth_png(utils.encode_depth_png(np.zeros((3, 3), np.float32), 1000.0, 1), 1000.0),
        np.zeros((3, 3), np.float32))
    # other element types and scales go through NumPy with the same result
    assert cv2_decode(utils.encode_depth_png(depth.astype(np.float64), 1000, 1)).tolist() == raw.tolist()


def test_depth_png_scale_zero_gives_inf_and_nan():
    data = cv2.imencode(".png", np.array([[0, 5]], np.uint16))[1].tobytes()
    out = utils.decode_depth_png(data, 0.0)
    assert math.isnan(out[0, 0]) and out[0, 1] == np.inf


def test_depth_tiff_is_exact():
    depth = np.array([[-3.25, 0.0, 70.123456, 1e-7]], np.float32)
    out = utils.decode_depth_tiff(utils.encode_depth_tiff(depth))
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, depth)
    ints = cv2.imencode(".tiff", np.array([[1, 500]], np.uint16))[1].tobytes()
    out = utils.decode_depth_tiff(ints)
    assert out.dtype == np.float32 and out.tolist() == [[1.0, 500.0]]


@pytest.mark.parametrize(
    "func, message",
    [(lambda b: utils.decode_depth_png(b, 1000.0), "Failed to decode PNG depth data"),
     (utils.decode_depth_tiff, "Failed to decode TIFF depth data")],
)
def test_depth_decoders_reject_non_images(func, message):
    with pytest.raises(ValueError) as info:
        func(b"certainly not a picture")
    assert str(info.value) == message


def test_opencv_errors_surface_as_value_error():
    with pytest.raises(ValueError):
        utils.decode_png(b"", 0)  # OpenCV refuses an empty buffer
    with pytest.raises(ValueError):
        utils.encode_png(np.zeros((4, 4, 2, 2), np.uint8))


def test_failed_decodes_leave_the_engine_usable(picture):
    # A TurboJPEG handle that failed part-way through a file is never reused.
    img = picture(64, 64)
    good = utils.encode_jpeg(img, 90)
    for bad in (good[:30], good[:200], b"\xff\xd8\xff\xe0garbage", b"\xff\xd8"):
        utils.decode_jpeg(bad, 0)
    assert utils.decode_jpeg(oversized_jpeg(65000, 65000), 0) is None
    np.testing.assert_array_equal(utils.decode_jpeg(good, 0, "bgr"), cv2_decode(good))
