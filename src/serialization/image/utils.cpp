// tessmir.serialization.image.utils: value forms, colour and depth encoding.
//
// JPEG goes first to the shared encoder held in the module attribute
// `_JPEG_ENCODER` (read on every call): by default the library's native
// TurboJPEG engine (turbojpeg_class.cpp), used directly from C++; any other
// object placed there is used through its `encode(image, quality=...)` and
// `decode(data)`; None means OpenCV alone. PNG, TIFF and colour conversions
// are OpenCV's, and every file goes to OpenCV's decoder through the guard in
// opencv_decode.cpp. Pixel work runs with the GIL released.
#include "serialization/image/utils.hpp"

#include "runtime/attrs.hpp"
#include "runtime/numpy_api.hpp"
#include "runtime/runtime.hpp"
#include "serialization/image/ndarray.hpp"
#include "serialization/image/opencv_decode.hpp"
#include "serialization/image/turbojpeg_class.hpp"
#include "serialization/image/turbojpeg_loader.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace tessmir::serialization::image {

namespace {

// log is bound to the module in its init; utils_globals is bound at the end of it, and
// jpeg_encoder reads the module's attributes through it.
rt::ModuleLogger log;
rt::ModuleGlobals utils_globals;

// True for a plain Python number (a float or an int), taken as a C double.
bool plain_number(nb::handle value, double &out) {
    // PyFloat_Check and PyLong_Check accept subclasses, so bool counts as a number: True gives
    // 1.0.
    if (PyFloat_Check(value.ptr())) {
        out = PyFloat_AS_DOUBLE(value.ptr());
        return true;
    }
    if (PyLong_Check(value.ptr())) {
        // An int too large for a double makes PyLong_AsDouble fail; the error is cleared and false
        // returned, which sends the caller to its NumPy path.
        out = PyLong_AsDouble(value.ptr());
        if (out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    return false;
}

// Read on every call, so assigning another object, or None, to the module attribute takes effect
// on the next encode or decode.
nb::object jpeg_encoder() { return utils_globals["_JPEG_ENCODER"]; }

// ---- OpenCV encoding -----------------------------------------------------------

nb::object cv_encode(const char *ext, nb::handle image, std::vector<int> params,
                     const char *failure) {
    ArrayView view(image);
    cv::Mat mat = as_mat(view);
    std::vector<uchar> buffer;
    bool ok = run_cv([&] { return cv::imencode(ext, mat, buffer, params); });
    // A false return from imencode raises RuntimeError with the caller's message.
    if (!ok)
        rt::raise(PyExc_RuntimeError, failure);
    return nb::bytes(reinterpret_cast<const char *>(buffer.data()), buffer.size());
}

// ---- the general NumPy paths -------------------------------------------------

// An image of another element type, clipped to 0..255 and cast to 8 bits,
// NaN becoming 0 (the cast is undefined for it).
nb::object to_uint8(nb::handle image) {
    nb::module_ np = nb::borrow<nb::module_>(rt::numpy());
    // Clipping before the cast makes 300 become 255 and -5 become 0 instead of wrapping; NaN
    // survives clip, so float results are then cleaned in place (copy=False) on the new array clip
    // made.
    nb::object clipped = np.attr("clip")(image, 0, 255);
    // Kind 'f' covers only floating types; integer and bool arrays skip the NaN step.
    if (nb::cast<std::string>(clipped.attr("dtype").attr("kind")) == "f")
        np.attr("nan_to_num")(clipped, nb::arg("copy") = false, nb::arg("nan") = 0.0);
    return clipped.attr("astype")(np.attr("uint8"));
}

}  // namespace

// ---- value forms ---------------------------------------------------------------

ParsedInput parse_input_data(nb::handle data) {
    ParsedInput parsed;
    // Only a dict or dict subclass is read as a timestamped value; any other mapping is taken as
    // the array itself and then fails the ndarray check.
    if (PyDict_Check(data.ptr())) {
        int has = PyDict_Contains(data.ptr(), nb::str("data").ptr());
        if (has < 0)
            throw nb::python_error();
        if (!has)
            rt::raise(PyExc_ValueError, "Dict must contain 'data' key");
        parsed.array = data[nb::str("data")];
        // get() gives None both for a missing key and for an explicit None, and both mean no
        // timestamp.
        nb::object ts = nb::borrow<nb::dict>(data).attr("get")("timestamp");
        if (!ts.is_none()) {
            parsed.has_timestamp = true;
            // A float timestamp is truncated to an int; a value with no integer form raises.
            parsed.timestamp_ns = rt::checked(PyNumber_Long(ts.ptr()));
        }
    } else {
        parsed.array = nb::borrow(data);
    }
    // Without a timestamp the value is 0, so callers must use has_timestamp, not the value, to
    // tell the cases apart.
    if (!parsed.has_timestamp)
        parsed.timestamp_ns = nb::int_(0);
    if (!is_ndarray(parsed.array))
        rt::raise(PyExc_ValueError,
                  "Array must be numpy.ndarray, got " + rt::text(parsed.array.type()));
    return parsed;
}

nb::object format_return_value(nb::handle array, nb::handle timestamp_ns) {
    // Only None means no timestamp; a timestamp of 0 still produces a dict.
    if (timestamp_ns.is_none())
        return nb::borrow(array);
    nb::dict out;
    out["data"] = array;
    out["timestamp"] = timestamp_ns;
    return out;
}

nb::object clean_depth_data(nb::handle depth) {
    if (is_ndarray(depth)) {
        ArrayView view(depth);
        // Fast path for float32 and float64 arrays, writing a new float32 array; n counts
        // elements, e.g. a 480x640 float64 array has 2457600 / 8 = 307200.
        if (view.code() == 'f' || view.code() == 'd') {
            nb::object out = new_array(view.shape(), 'f');
            ArrayView dst(out, true);
            auto *o = static_cast<float *>(dst.data());
            std::size_t n = view.nbytes() / view.itemsize();
            rt::GilRelease unlocked;
            // NaN, +Inf and -Inf all become 0; finite float64 values are narrowed to float32.
            if (view.code() == 'f') {
                auto *s = static_cast<const float *>(view.data());
                for (std::size_t i = 0; i < n; ++i)
                    o[i] = std::isfinite(s[i]) ? s[i] : 0.0f;
            } else {
                auto *s = static_cast<const double *>(view.data());
                for (std::size_t i = 0; i < n; ++i)
                    o[i] = std::isfinite(s[i]) ? static_cast<float>(s[i]) : 0.0f;
            }
            return out;
        }
    }
    // Every other input, such as lists or integer arrays, goes through NumPy; np.where builds a
    // new array, so the input itself is not changed.
    nb::module_ np = nb::borrow<nb::module_>(rt::numpy());
    return np.attr("where")(np.attr("isfinite")(depth), depth, 0)
        .attr("astype")(np.attr("float32"));
}

// ---- colour images -------------------------------------------------------------

std::pair<int, nb::object> prepare_rgb_for_encoding(nb::handle image, nb::handle encoding,
                                                    nb::handle format) {
    nb::object img = nb::borrow(image);
    nb::module_ np = nb::borrow<nb::module_>(rt::numpy());
    // Any dtype other than uint8 is clipped to 0..255 and cast first.
    if (rt::compare(img.attr("dtype"), np.attr("uint8"), Py_NE))
        img = to_uint8(img);
    nb::tuple shape = nb::borrow<nb::tuple>(img.attr("shape"));
    std::size_t ndim = nb::len(shape);
    // Code 0 is colour. Pixels are returned as they are only when format is "bgr"; any other
    // format, "rgb" by default, is converted from RGB to BGR.
    if (ndim == 3 && rt::compare(shape[2], nb::int_(3), Py_EQ)) {
        if (rt::is_text(format, "bgr"))
            return {0, img};
        return {0, convert_color(img, cv::COLOR_RGB2BGR)};
    }
    // Code 1 is grayscale: a 2-D array as it is, and an HxWx1 array squeezed to HxW.
    if (ndim == 2)
        return {1, img};
    if (ndim == 3 && rt::compare(shape[2], nb::int_(1), Py_EQ))
        return {1, img.attr("squeeze")(nb::arg("axis") = 2)};
    // Any other shape, e.g. HxWx4 or a 1-D array, raises ValueError.
    rt::raise(PyExc_ValueError, "Unsupported image shape: " + rt::text(shape));
}

nb::object encode_jpeg(nb::handle img_bgr, nb::handle quality) {
    nb::object encoder = jpeg_encoder();
    // A refusal or an error that is_ordinary accepts (such as a bad quality value) is logged and
    // OpenCV takes over; any other Python error is rethrown.
    if (is_native(encoder)) {
        std::string error;
        try {
            nb::object out = native_encode(img_bgr, jpeg::Pixels::BGR, as_int(quality), error);
            if (out.is_valid())
                return out;
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e))
                throw;
            error = rt::error_text(e);
        }
        log.debug("TurboJPEG encoding failed, using OpenCV: " + error);
    } else if (!encoder.is_none()) {
        try {
            return encoder.attr("encode")(img_bgr, nb::arg("quality") = quality);
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e))
                throw;
            log.debug("TurboJPEG encoding failed, using OpenCV: " + rt::error_text(e));
        }
    }
    // Reached with no shared encoder or after a failed attempt; an OpenCV failure raises
    // RuntimeError.
    return cv_encode(".jpg", img_bgr, {cv::IMWRITE_JPEG_QUALITY, as_int(quality)},
                     "Failed to encode image as JPEG");
}

// Encodes RGB-ordered pixels directly, sparing the RGB-to-BGR conversion; an invalid object (when
// the shared encoder is not native, or it refuses the image) tells the caller to take the ordinary
// path. The error text is dropped.
nb::object try_encode_rgb_jpeg(nb::handle image, nb::handle quality) {
    if (!is_native(jpeg_encoder()))
        return nb::object();
    try {
        std::string error;
        return native_encode(image, jpeg::Pixels::RGB, as_int(quality), error);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e))
            throw;
        return nb::object();  // the ordinary path meets the same problem and reports it
    }
}

nb::object encode_png(nb::handle img, nb::handle compression_level) {
    return cv_encode(".png", img, {cv::IMWRITE_PNG_COMPRESSION, as_int(compression_level)},
                     "Failed to encode image as PNG");
}

namespace {

// The conversions after an OpenCV decode (JPEG or PNG).
nb::object finish_decoded(const cv::Mat &img, bool type0, bool type1, bool rgb, bool png) {
    const bool three_dims = img.channels() > 1;
    // A three-channel colour result stays BGR unless RGB is asked for.
    if (type0 && three_dims && img.channels() == 3)
        return rgb ? convert_mat(img, cv::COLOR_BGR2RGB) : array_from_mat(img);
    // The alpha channel is dropped only for PNG; a four-channel JPEG decode falls through to the
    // checks below.
    if (png && type0 && three_dims && img.channels() == 4)
        return convert_mat(img, rgb ? cv::COLOR_BGRA2RGB : cv::COLOR_BGRA2BGR);
    // When img_type is neither 0 nor 1, no branch applies and the image comes back as OpenCV
    // decoded it.
    if (type1 && three_dims)
        return convert_mat(img, cv::COLOR_BGR2GRAY);
    return array_from_mat(img);
}

bool has_three_dims(nb::handle img) { return rt::compare(img.attr("ndim"), nb::int_(3), Py_EQ); }

}  // namespace

nb::object decode_jpeg(nb::handle jpeg_data, nb::handle img_type, nb::handle format) {
    // Any type code other than 0 or 1 leaves both flags false, so no colour conversion is applied
    // on any path.
    const bool type0 = rt::compare(img_type, nb::int_(0), Py_EQ),
               type1 = !type0 && rt::compare(img_type, nb::int_(1), Py_EQ);
    const bool rgb = rt::is_text(format, "rgb");
    nb::object encoder = jpeg_encoder();
    if (is_native(encoder)) {
        std::string error;
        bool too_large = false;
        try {
            // Gray for type 1, RGB only for colour with format "rgb", BGR otherwise, including
            // unknown type codes.
            Want want = type1 ? Want::Gray : (type0 && rgb) ? Want::RGB : Want::BGR;
            nb::object img = native_decode(jpeg_data, want, too_large, error);
            if (img.is_valid())
                return img;
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e))
                throw;
            error = rt::error_text(e);
        }
        // A file over the limits returns None without reaching OpenCV, so it is not handed to a
        // second decoder.
        if (too_large)
            return nb::none();
        log.debug("TurboJPEG decoding failed, using OpenCV: " + error);
    } else if (!encoder.is_none()) {
        try {
            // A custom decoder's result is taken as BGR, as TurboJPEG.decode returns it, and
            // converted here for gray or RGB requests.
            nb::object img = encoder.attr("decode")(jpeg_data);
            if (type1 && has_three_dims(img))
                img = convert_color(img, cv::COLOR_BGR2GRAY);
            else if (type0 && has_three_dims(img) && rgb)
                img = convert_color(img, cv::COLOR_BGR2RGB);
            return img;
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e))
                throw;
            log.debug("TurboJPEG decoding failed, using OpenCV: " + rt::error_text(e));
        }
    }
    rt::BufferView bytes(jpeg_data);
    // On the OpenCV path, refused or undecodable data gives None rather than an exception, as the
    // documented optional result says.
    if (jpeg_refused(bytes))
        return nb::none();
    cv::Mat img = cv_decode(bytes);
    if (img.empty())
        return nb::none();
    return finish_decoded(img, type0, type1, rgb, false);
}

nb::object decode_png(nb::handle png_data, nb::handle img_type, nb::handle format) {
    const bool type0 = rt::compare(img_type, nb::int_(0), Py_EQ),
               type1 = !type0 && rt::compare(img_type, nb::int_(1), Py_EQ);
    rt::BufferView bytes(png_data);
    cv::Mat img = cv_decode(bytes);
    if (img.empty())
        return nb::none();
    return finish_decoded(img, type0, type1, rt::is_text(format, "rgb"), true);
}

// ---- depth images --------------------------------------------------------------

nb::object encode_depth_png(nb::handle depth, nb::handle scale, nb::handle compression_level) {
    nb::object scaled;
    double factor = 0;
    // Fast path only for a float32 array with a plain Python number as scale; float64 arrays and
    // array or NumPy scalar scales go through NumPy.
    if (is_ndarray(depth) && plain_number(scale, factor)) {
        ArrayView view(depth);
        if (view.code() == 'f') {
            scaled = new_array(view.shape(), 'H');
            ArrayView dst(scaled, true);
            auto *s = static_cast<const float *>(view.data());
            auto *o = static_cast<std::uint16_t *>(dst.data());
            const float f = static_cast<float>(factor);
            std::size_t n = view.nbytes() / sizeof(float);
            rt::GilRelease unlocked;
            for (std::size_t i = 0; i < n; ++i) {
                // 1.2345 m at scale 1000 gives 1234.5, stored as 1234 by truncation; negative
                // values and NaN fail v > 0 and give 0; 70 m at 1000 is clamped to 65535.
                float v = s[i] * f;
                // NaN has no 16-bit value: it is stored as 0 (no depth)
                o[i] = !(v > 0.0f) ? 0 : v >= 65535.0f ? 65535 : static_cast<std::uint16_t>(v);
            }
        }
    }
    if (!scaled.is_valid()) {
        nb::module_ np = nb::borrow<nb::module_>(rt::numpy());
        // The product is clipped to 0..65535 and, for floats, NaN replaced in place before the
        // cast to uint16.
        nb::object product = np.attr("clip")(nb::borrow(depth) * nb::borrow(scale), 0, 65535);
        if (nb::cast<std::string>(product.attr("dtype").attr("kind")) == "f")
            np.attr("nan_to_num")(product, nb::arg("copy") = false, nb::arg("nan") = 0.0);
        scaled = product.attr("astype")(np.attr("uint16"));
    }
    return cv_encode(".png", scaled, {cv::IMWRITE_PNG_COMPRESSION, as_int(compression_level)},
                     "Failed to encode depth as PNG");
}

nb::object encode_depth_tiff(nb::handle depth) {
    // No conversion before writing: the TIFF keeps the depth array's own element type.
    return cv_encode(".tiff", depth, {}, "Failed to encode depth as TIFF");
}

nb::object decode_depth_png(nb::handle png_data, nb::handle scale) {
    rt::BufferView bytes(png_data);
    cv::Mat img = cv_decode(bytes);
    if (img.empty())
        rt::raise(PyExc_ValueError, "Failed to decode PNG depth data");
    double factor = 0;
    // A scale that is not a plain number divides through NumPy, so NumPy's rules, including
    // broadcasting, apply.
    if (!plain_number(scale, factor)) {
        nb::object as_float = array_from_mat(img).attr("astype")(rt::numpy().attr("float32"));
        return rt::checked(PyNumber_TrueDivide(as_float.ptr(), scale.ptr()));
    }
    // Rows by columns, with a third axis only for a multi-channel file.
    std::vector<Py_ssize_t> shape{img.rows, img.cols};
    if (img.channels() > 1)
        shape.push_back(img.channels());
    nb::object out = new_array(shape, 'f');
    ArrayView view(out, true);
    // dst wraps the new array's memory with the same size and type, so convertTo writes straight
    // into the result.
    cv::Mat dst(img.rows, img.cols, CV_MAKETYPE(CV_32F, img.channels()), view.data());
    run_cv([&] {
        img.convertTo(dst, CV_32F);
        return 0;
    });
    auto *o = static_cast<float *>(view.data());
    const float divisor = static_cast<float>(factor);
    std::size_t n = view.nbytes() / sizeof(float);
    {
        rt::GilRelease unlocked;
        // A stored 1234 at scale 1000 reads back as 1.234 m; pixels stored as 0 stay 0.
        for (std::size_t i = 0; i < n; ++i)
            o[i] = o[i] / divisor;
    }
    return out;
}

nb::object decode_depth_tiff(nb::handle tiff_data) {
    rt::BufferView bytes(tiff_data);
    cv::Mat img = cv_decode(bytes);
    if (img.empty())
        rt::raise(PyExc_ValueError, "Failed to decode TIFF depth data");
    // Other depths, such as 16-bit files, are converted to float32 without scaling; float32 data
    // is returned as decoded.
    if (img.depth() != CV_32F) {
        cv::Mat converted = run_cv([&] {
            cv::Mat f;
            img.convertTo(f, CV_32F);
            return f;
        });
        return array_from_mat(converted);
    }
    return array_from_mat(img);
}

// ---- the module ----------------------------------------------------------------

namespace {

constexpr const char *kModuleDoc = R"doc(Utilities for image serialization.

Value forms (arrays and timestamped dictionaries), colour images as JPEG or
PNG files, and depth images as 16-bit PNG or 32-bit float TIFF files. JPEG
work goes first to the shared TurboJPEG encoder in `_JPEG_ENCODER` and falls
back to OpenCV; PNG, TIFF and colour conversions use OpenCV.
)doc";

}  // namespace

TESSMIR_MODULE(serialization_image_utils, "tessmir.serialization.image.utils", false) {
    // The module also exposes typing names, np and NDArray as attributes, which its signatures and
    // callers can refer to.
    m.attr("__doc__") = kModuleDoc;
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *name : {"Any", "Dict", "Optional", "Tuple", "Union"})
        m.attr(name) = typing.attr(name);
    m.attr("np") = rt::numpy();
    log.bind(m);
    m.attr("NDArray") = nb::module_::import_("numpy.typing").attr("NDArray");

    // The shared encoder: None when the extension was built without
    // libjpeg-turbo or the library cannot start it.
    nb::object encoder = nb::none();
    // The class is defined only when libturbojpeg opened and a compressor started; otherwise the
    // module has no TurboJPEG attribute and the shared encoder is None, so every JPEG goes to
    // OpenCV.
    if (jpeg::available())
        encoder = make_native_encoder(m);
    m.attr("_JPEG_ENCODER") = encoder;

    rt::def(
        m, "parse_input_data",
        [](nb::handle data) {
            ParsedInput p = parse_input_data(data);
            // has_timestamp is made a Python bool; timestamp_ns is 0 when there is no timestamp.
            return nb::make_tuple(p.array, nb::bool_(p.has_timestamp), p.timestamp_ns);
        },
        nb::sig("def parse_input_data(data: NDArray[Any] | dict[str, Any]) "
                "-> tuple[NDArray[Any], bool, int]"),
        nb::arg("data").none(),
        "Parse input data to extract array and optional timestamp.\n\n"
        "Args:\n    data: A numpy array, or a dict with 'data' (the array) and an optional\n"
        "        'timestamp' in nanoseconds.\n\n"
        "Returns:\n    Tuple of (array, has_timestamp, timestamp_ns); timestamp_ns is 0 without a\n"
        "    timestamp.\n\n"
        "Raises:\n    ValueError: If a dict has no 'data' key or the array is not a "
        "numpy.ndarray.");
    rt::def(
        m, "format_return_value", &format_return_value,
        nb::sig("def format_return_value(array: NDArray[Any], "
                "timestamp_ns: int | None) -> NDArray[Any] | _Timestamped"),
        nb::arg("array").none(), nb::arg("timestamp_ns").none(),
        "Format return value based on whether timestamp exists.\n\n"
        "Args:\n    array: The decoded array.\n    timestamp_ns: Timestamp in nanoseconds, or "
        "None.\n\n"
        "Returns:\n    The array itself when timestamp_ns is None, else a dict with 'data' and\n"
        "    'timestamp'.");
    rt::def(m, "clean_depth_data", &clean_depth_data,
            nb::sig("def clean_depth_data(depth: NDArray[np.float32]) -> NDArray[np.float32]"),
            nb::arg("depth").none(),
            "Clean depth data by replacing NaN and Inf values with zeros.\n\n"
            "Args:\n    depth: Depth array.\n\n"
            "Returns:\n    A new float32 array of the same shape.");
    rt::def(
        m, "prepare_rgb_for_encoding",
        [](nb::handle image, nb::handle encoding, nb::handle format) {
            // Code 0 comes with BGR pixels, code 1 with an HxW gray array.
            auto [code, prepared] = prepare_rgb_for_encoding(image, encoding, format);
            return nb::make_tuple(code, prepared);
        },
        nb::sig("def prepare_rgb_for_encoding(image: NDArray[Any], encoding: str, "
                "format: str = 'rgb') -> tuple[int, NDArray[np.uint8]]"),
        nb::arg("image").none(), nb::arg("encoding").none(), nb::arg("format").none() = "rgb",
        "Prepare RGB/BGR/grayscale image for encoding.\n\n"
        "Args:\n    image: Image array (HxW, HxWx1 or HxWx3); other element types are clipped\n"
        "        to 0..255 and cast to uint8.\n    encoding: Target encoding (not used).\n"
        "    format: Channel order of colour images, 'rgb' or 'bgr'.\n\n"
        "Returns:\n    Tuple of (image type code, prepared uint8 image): 0 and BGR pixels for\n"
        "    colour, 1 and a HxW array for grayscale.\n\n"
        "Raises:\n    ValueError: If the image shape is not supported.");
    rt::def(m, "encode_jpeg", &encode_jpeg,
            nb::sig("def encode_jpeg(img_bgr: NDArray[np.uint8], quality: int) -> bytes"),
            nb::arg("img_bgr").none(), nb::arg("quality").none(),
            "Encode image to JPEG using best available method.\n\n"
            "Args:\n    img_bgr: Prepared image (BGR or grayscale, uint8).\n"
            "    quality: JPEG quality (0-100).\n\n"
            "Returns:\n    The bytes of a JPEG file.\n\n"
            "Raises:\n    RuntimeError: If the image cannot be encoded.");
    rt::def(m, "encode_png", &encode_png,
            nb::sig("def encode_png(img: NDArray[np.uint8], compression_level: int = 1) -> bytes"),
            nb::arg("img").none(), nb::arg("compression_level").none() = 1,
            "Encode image to PNG.\n\n"
            "Args:\n    img: Prepared image (BGR or grayscale).\n"
            "    compression_level: PNG compression level (0-9).\n\n"
            "Returns:\n    The bytes of a PNG file.\n\n"
            "Raises:\n    RuntimeError: If the image cannot be encoded.");
    rt::def(m, "decode_jpeg", &decode_jpeg,
            nb::sig("def decode_jpeg(jpeg_data: bytes | bytearray, img_type: int, "
                    "format: str = 'rgb') -> NDArray[np.uint8] | None"),
            nb::arg("jpeg_data").none(), nb::arg("img_type").none(),
            nb::arg("format").none() = "rgb",
            "Decode JPEG data using best available method.\n\n"
            "Args:\n    jpeg_data: The bytes of a JPEG file.\n"
            "    img_type: Image type code (0 colour, 1 grayscale).\n"
            "    format: Channel order of a colour result, 'rgb' or 'bgr'.\n\n"
            "Returns:\n    The decoded array, or None if the data cannot be decoded.");
    rt::def(m, "decode_png", &decode_png,
            nb::sig("def decode_png(png_data: bytes | bytearray, img_type: int, "
                    "format: str = 'rgb') -> NDArray[np.uint8] | None"),
            nb::arg("png_data").none(), nb::arg("img_type").none(),
            nb::arg("format").none() = "rgb",
            "Decode PNG data.\n\n"
            "Args:\n    png_data: The bytes of a PNG file.\n"
            "    img_type: Image type code (0 colour, 1 grayscale).\n"
            "    format: Channel order of a colour result, 'rgb' or 'bgr'.\n\n"
            "Returns:\n    The decoded array, or None if the data cannot be decoded.");
    rt::def(m, "encode_depth_png", &encode_depth_png,
            nb::sig("def encode_depth_png(depth: NDArray[np.float32], scale: float, "
                    "compression_level: int) -> bytes"),
            nb::arg("depth").none(), nb::arg("scale").none(), nb::arg("compression_level").none(),
            "Encode depth to PNG with scaling.\n\n"
            "Args:\n    depth: Depth array in metres.\n    scale: Stored units per metre.\n"
            "    compression_level: PNG compression level (0-9).\n\n"
            "Returns:\n    The bytes of a 16-bit PNG file.\n\n"
            "Raises:\n    RuntimeError: If the depth cannot be encoded.");
    rt::def(m, "encode_depth_tiff", &encode_depth_tiff,
            nb::sig("def encode_depth_tiff(depth: NDArray[np.float32]) -> bytes"),
            nb::arg("depth").none(),
            "Encode depth to TIFF (float32).\n\n"
            "Args:\n    depth: Depth array in metres.\n\n"
            "Returns:\n    The bytes of a TIFF file.\n\n"
            "Raises:\n    RuntimeError: If the depth cannot be encoded.");
    rt::def(m, "decode_depth_png", &decode_depth_png,
            nb::sig("def decode_depth_png(png_data: bytes | bytearray, scale: float) -> "
                    "NDArray[np.float32]"),
            nb::arg("png_data").none(), nb::arg("scale").none(),
            "Decode PNG depth data.\n\n"
            "Args:\n    png_data: The bytes of a PNG file.\n    scale: Stored units per metre.\n\n"
            "Returns:\n    Depth array in metres (float32).\n\n"
            "Raises:\n    ValueError: If the data cannot be decoded.");
    rt::def(m, "decode_depth_tiff", &decode_depth_tiff,
            nb::sig("def decode_depth_tiff(tiff_data: bytes | bytearray) -> NDArray[np.float32]"),
            nb::arg("tiff_data").none(),
            "Decode TIFF depth data.\n\n"
            "Args:\n    tiff_data: The bytes of a TIFF file.\n\n"
            "Returns:\n    Depth array in metres (float32).\n\n"
            "Raises:\n    ValueError: If the data cannot be decoded.");

    install_bounded_allocator();
    // Bound after _JPEG_ENCODER and the functions are set, so jpeg_encoder reads this module's
    // attributes.
    utils_globals.bind(m);
}

}  // namespace tessmir::serialization::image
