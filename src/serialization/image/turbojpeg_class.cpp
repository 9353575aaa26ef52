// The native TurboJPEG engine seen from Python.
#include "serialization/image/turbojpeg_class.hpp"

#include <climits>

#include <opencv2/imgproc.hpp>

#include "runtime/runtime.hpp"
#include "serialization/image/ndarray.hpp"

namespace tessmir::serialization::image {

namespace {

// The TurboJPEG class object, set once by make_native_encoder; until then it is an invalid handle,
// so is_native returns false for every object.
nb::handle native_encoder_type;

}  // namespace

bool is_native(nb::handle encoder) {
    // Compares the exact type, so an instance of a subclass is not taken as native and goes
    // through the Python encode/decode path in utils.cpp instead.
    return native_encoder_type.is_valid() && encoder.type().is(native_encoder_type);
}

// ---- the native TurboJPEG engine -----------------------------------------------

// Compresses through the native engine; an invalid object with `error` set
// when the engine refuses the image.
nb::object native_encode(nb::handle image, jpeg::Pixels colour, int quality, std::string &error) {
    ArrayView view(image);
    if (view.code() != 'B') {
        error = "TurboJPEG encodes 8-bit images only";
        return nb::object();
    }
    jpeg::Pixels format;
    // A 2-D array counts as one channel. ch also gives the row stride passed to the engine: a
    // 640-wide BGR image has rows of 640 * 3 = 1920 bytes.
    int ch = view.ndim() == 3 ? static_cast<int>(view.dim(2)) : 1;
    if (view.ndim() == 2 || (view.ndim() == 3 && ch == 1))
        format = jpeg::Pixels::Gray;
    else if (view.ndim() == 3 && ch == 3)
        format = colour;
    else if (view.ndim() == 3 && ch == 4 && colour == jpeg::Pixels::BGR)
        format = jpeg::Pixels::BGRA;
    else {
        error = "TurboJPEG cannot encode an image of this shape";
        return nb::object();
    }
    // The engine takes width and height as int, so any dimension beyond INT_MAX is refused before
    // the casts below.
    if (view.dim(0) > INT_MAX || view.dim(1) > INT_MAX) {
        error = "image too large for TurboJPEG";
        return nb::object();
    }
    std::vector<std::uint8_t> out;
    bool ok;
    {
        // Only the compression runs with the GIL released; view was made while the GIL was held
        // and outlives this block, so its data pointer stays valid.
        rt::GilRelease unlocked;
        ok = jpeg::encode(static_cast<const std::uint8_t *>(view.data()),
                          static_cast<int>(view.dim(1)), static_cast<int>(view.dim(0)),
                          static_cast<std::size_t>(view.dim(1)) * ch, format, quality, out, error);
    }
    if (!ok)
        return nb::object();
    return nb::bytes(reinterpret_cast<const char *>(out.data()), out.size());
}

// Decompresses through the native engine: BGR, RGB or gray (converted from
// BGR as OpenCV does it) for a colour file; one channel for a gray file.
// Sets `too_large` and returns nothing for a file beyond the limits.
nb::object native_decode(nb::handle data, Want want, bool &too_large, std::string &error) {
    rt::BufferView bytes(data);
    jpeg::Header header;
    bool ok;
    {
        rt::GilRelease unlocked;
        ok = jpeg::read_header(bytes.data(), bytes.size(), header, error);
    }
    if (!ok)
        return nb::object();
    // The header is checked against the limits before any pixel buffer is allocated; too_large
    // tells callers to stop rather than report an engine error.
    if (!jpeg::within_limits(header) || !jpeg::within_compressed_size(header, bytes.size())) {
        too_large = true;
        return nb::object();
    }
    // A gray file always decodes to one channel whatever is wanted; a colour file decodes to RGB
    // only when asked, else to BGR, which is also the source for the gray conversion below.
    jpeg::Pixels format = header.gray         ? jpeg::Pixels::Gray
                          : want == Want::RGB ? jpeg::Pixels::RGB
                                              : jpeg::Pixels::BGR;
    // Height by width, with a third axis of 3 only for colour, e.g. 480x640x3 for a colour VGA
    // file.
    std::vector<Py_ssize_t> shape{header.height, header.width};
    if (!header.gray)
        shape.push_back(3);
    nb::object out = new_array(shape, 'B');
    {
        // The view of the new array is scoped with the GIL release, so the engine writes the
        // buffer while unlocked and the view ends before out is converted or returned.
        ArrayView view(out, true);
        rt::GilRelease unlocked;
        ok = jpeg::decode(bytes.data(), bytes.size(), header, format,
                          static_cast<std::uint8_t *>(view.data()), error);
    }
    if (!ok)
        return nb::object();
    // Gray from a colour file goes through OpenCV's BGR2GRAY, so the result matches OpenCV
    // decoding and then converting.
    if (!header.gray && want == Want::Gray)
        return convert_color(out, cv::COLOR_BGR2GRAY);
    return out;
}

namespace {

// The first argument is the instance and is unused; pixels are always taken as BGR, and a refusal
// becomes RuntimeError carrying the engine's message.
nb::object native_encoder_encode(nb::handle, nb::handle image, nb::handle quality) {
    std::string error;
    nb::object out = native_encode(image, jpeg::Pixels::BGR, as_int(quality), error);
    if (!out.is_valid())
        rt::raise(PyExc_RuntimeError, error);
    return out;
}

nb::object native_encoder_decode(nb::handle, nb::handle data) {
    std::string error;
    bool too_large = false;
    nb::object out = native_decode(data, Want::BGR, too_large, error);
    // Tested first because too_large comes with an invalid object and an empty error, which would
    // otherwise surface as a RuntimeError with no message.
    if (too_large)
        rt::raise(PyExc_ValueError, "JPEG image exceeds the decoding size limits");
    if (!out.is_valid())
        rt::raise(PyExc_RuntimeError, error);
    return out;
}

}  // namespace

nb::object make_native_encoder(nb::module_ &m) {
    rt::ClassBuilder cls(m, "TurboJPEG",
                         "The library's native JPEG engine (libjpeg-turbo's TurboJPEG API).");
    cls.def("encode", &native_encoder_encode, nb::arg("self").none(), nb::arg("image").none(),
            nb::arg("quality").none() = 85,
            "Encode an 8-bit image (BGR, BGRA or one channel) to JPEG bytes.");
    cls.def("decode", &native_encoder_decode, nb::arg("self").none(), nb::arg("data").none(),
            "Decode JPEG bytes to a BGR image (one channel for a grayscale file).");
    nb::object type = cls.build();
    // Stores the class for is_native; only from here on are its instances recognised as the native
    // engine.
    native_encoder_type = rt::keep_for_process(type);
    // A fresh instance, which the module init stores as _JPEG_ENCODER.
    return type();
}

}  // namespace tessmir::serialization::image
